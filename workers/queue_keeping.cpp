#include "workers/queue_keeping.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "queue/previous_upload_entry.h"
#include "queue/upload_entry_codec.h"

namespace {
QueueStore* gKeptStore = nullptr;  // set once before the threads start
}  // namespace

QueueStore* KeptQueueStore() { return gKeptStore; }

void OpenKeptQueue(const char* state_folder, UploadQueue* queue) {
  OpenedQueue opened =
      OpenQueueStore(state_folder, kUploadQueueBound, PosixFileSystem(), CarryOverUploadEntry);
  std::vector<UploadEntry> entries;
  for (const StoredEntry& stored : opened.entries) {
    UploadEntry entry;
    entry.id = stored.id;
    std::string why;
    const EntryDecode decoded = DecodeUploadEntry(stored.payload, &entry, &why);
    if (decoded == EntryDecode::kWhole) {
      entries.push_back(std::move(entry));
      continue;
    }
    // Set aside, never deleted: a newer release's entry is that release's
    // clip after a rollback, and a damaged one is evidence.
    opened.store.SetAside(
        stored.id, decoded == EntryDecode::kNewer ? AsideKind::kNewer : AsideKind::kDamaged, why);
  }
  if (!entries.empty()) {
    std::printf("upload queue: %zu clips kept from before; resumed after the first login\n",
                entries.size());
  }
  queue->Restore(std::move(entries));
  // Lives as long as the process: the worker may write while exit() runs,
  // and the folder's lock is held until the process ends.
  gKeptStore = new QueueStore(std::move(opened.store));
}

void KeepQueueChanges(UploadQueue* queue, QueueStore* store) {
  for (const UploadQueue::Change& change : queue->TakeChanges()) {
    // A change without an entry means the clip left the queue, so its record is deleted.
    const StoreResult result = change.entry
                                   ? store->Put(change.id, EncodeUploadEntry(*change.entry))
                                   : store->Remove(change.id);
    if (result.status == StoreStatus::kDone) continue;
    // A failed write is only logged and the loop goes on, so one oversized entry does not hold
    // back the others.
    std::printf(
        "upload queue: entry %llu not written (%s); kept in memory\n",
        static_cast<unsigned long long>(change.id),
        result.status == StoreStatus::kTooLarge ? "too large" : std::strerror(result.error));
  }
}

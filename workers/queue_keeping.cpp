#include "workers/queue_keeping.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/never_destroyed.h"
#include "core/log_text.h"
#include "core/thread_safety.h"
#include "queue/upload_entry_codec.h"

namespace {
QueueStore* gKeptStore = nullptr;  // set once before the threads start
// Held from taking the changes to their last write: a later change of an
// entry is never written before an earlier one. Never destroyed: a worker
// may write while exit() runs.
struct KeepingLock {
  Mutex mutex;
};
Mutex& gKeeping = NeverDestroyed<KeepingLock>().mutex;

struct Unwritten {
  UploadEntryId id;
  bool removal;
  StoreResult result;
};
}  // namespace

QueueStore* KeptQueueStore() { return gKeptStore; }

void OpenKeptQueue(const char* state_folder, UploadQueue* queue) {
  OpenedQueue opened = OpenQueueStore(state_folder);
  std::vector<UploadEntry> entries;
  for (const StoredEntry& stored : opened.entries) {
    UploadEntry entry;
    entry.id = stored.id;
    std::string why;
    if (DecodeUploadEntry(stored.payload, &entry, &why)) {
      entries.push_back(std::move(entry));
      continue;
    }
    std::printf("upload queue: entry %llu refused (%s); removed\n",
                static_cast<unsigned long long>(stored.id), why.c_str());
    (void)opened.store.Remove(stored.id);
  }
  if (!entries.empty()) {
    std::printf("upload queue: %zu clips kept from before; resumed after the first login\n",
                entries.size());
  }
  for (const UploadEntry& entry : entries) {
    if (UnendedAttempts(entry) < kUnendedBehind) continue;
    std::printf("upload %s: %d attempts never ended; it waits behind every other clip\n",
                LogText(entry.run.video_name.c_str()).c_str(), UnendedAttempts(entry));
  }
  queue->Restore(std::move(entries));
  // Lives as long as the process: the worker may write while exit() runs.
  gKeptStore = new QueueStore(std::move(opened.store));
}

void KeepQueueChanges(UploadQueue* queue, QueueStore* store) {
  std::vector<Unwritten> unwritten;
  {
    MutexLock lock(gKeeping);
    for (const UploadQueue::Change& change : queue->TakeChanges()) {
      const StoreResult result = change.entry
                                     ? store->Put(change.id, EncodeUploadEntry(*change.entry))
                                     : store->Remove(change.id);
      if (result.status == StoreStatus::kDone) continue;
      // Marked again while the lock is held: the next call writes it with
      // whatever changed since, before anything later. An entry too large
      // stays so.
      if (result.status != StoreStatus::kTooLarge) queue->Unkept(change.id);
      unwritten.push_back({change.id, !change.entry, result});
    }
  }
  for (const Unwritten& failed : unwritten) {
    const bool too_large = failed.result.status == StoreStatus::kTooLarge;
    std::printf("upload queue: entry %llu not %s (%s); %s\n",
                static_cast<unsigned long long>(failed.id), failed.removal ? "removed" : "written",
                too_large ? "too large" : std::strerror(failed.result.error),
                too_large ? "kept in memory" : "kept in memory, tried again at the next pass");
  }
}

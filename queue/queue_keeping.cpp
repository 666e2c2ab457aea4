#include "queue/queue_keeping.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/never_destroyed.h"
#include "core/log_text.h"
#include "queue/previous_upload_entry.h"
#include "queue/upload_entry_codec.h"

namespace {
QueueStore* gKeptStore = nullptr;  // set once before the threads start
// The writers' turn, held from taking the changes to their last write, so
// that a later change of an entry is never written before an earlier one.
// A turn, not a lock held across the writes: the store prints its lines
// (a folder made again) from inside them, and nothing prints under a lock.
class WriterTurn {
 public:
  void Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return !taken_; });
    taken_ = true;
  }
  void Give() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

class TurnHeld {
 public:
  explicit TurnHeld(WriterTurn& turn) : turn_(turn) { turn_.Take(); }
  ~TurnHeld() { turn_.Give(); }
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;

 private:
  WriterTurn& turn_;
};

// Never destroyed: a worker may write while exit() runs.
WriterTurn& gWriters = NeverDestroyed<WriterTurn>();

struct Unwritten {
  UploadEntryId id;
  bool removal;
  StoreResult result;
};
}  // namespace

QueueStore* KeptQueueStore() { return gKeptStore; }

std::string OpenKeptQueue(const char* state_folder, UploadQueue* queue) {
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
  for (const UploadEntry& entry : entries) {
    if (UnendedAttempts(entry) < kUnendedBehind) continue;
    std::printf("upload %s: %d attempts never ended; it waits behind every other clip\n",
                LogText(entry.node.video_name.c_str()).c_str(), UnendedAttempts(entry));
  }
  queue->Restore(std::move(entries));
  // Lives as long as the process: the worker may write while exit() runs,
  // and the folder's lock is held until the process ends.
  gKeptStore = new QueueStore(std::move(opened.store));
  return opened.where;
}

void KeepQueueChanges(UploadQueue* queue, QueueStore* store) {
  std::vector<Unwritten> unwritten;
  {
    const TurnHeld turn(gWriters);
    for (const UploadQueue::Change& change : queue->TakeChanges()) {
      const StoreResult result = change.entry
                                     ? store->Put(change.id, EncodeUploadEntry(*change.entry))
                                     : store->Remove(change.id);
      if (result.status == StoreStatus::kDone) continue;
      // Marked again within this turn: the next call writes it with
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

#pragma once
// The durable store under the upload queue: opaque entries, each a small file
// in the daemon's state folder, kept across restarts and power cuts.
//
// - Every Put and Remove is one write that is on the card when it returns: a
//   temporary file in the same folder, fsync, rename over the entry, fsync of
//   the folder. A cut at any instant leaves the entry as it was or as it
//   became, never torn; a torn or damaged file (a failing card) is set aside
//   at load with a line and never stops it.
// - Flash wears with every write: callers write once per change of an entry,
//   never per progress step of an upload.
// - The caller bounds how many entries there are; the store bounds each
//   payload (kMaxEntryPayload).
// - Entries load in the order they were first put: each file keeps its
//   sequence number, which a replace keeps and a restart continues.
// - Without a usable folder the same calls keep the entries in memory, which
//   a restart forgets.
//
// Not locked: one owner calls it (the queue, under its own lock). Load prints
// its lines, so call it where no lock is held (at start).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_descriptor.h"
#include "queue/entry_file.h"

struct StoredEntry {
  EntryId id = 0;
  std::uint64_t sequence = 0;
  std::string payload;
};

enum class StoreStatus { kDone, kTooLarge, kFailed };

struct StoreResult {
  StoreStatus status = StoreStatus::kDone;
  int error = 0;  // the errno when kFailed
};

class QueueStore {
 public:
  // A store in memory.
  QueueStore() = default;
  // A store in `folder`, which OpenStateFolder opened and checked.
  explicit QueueStore(FileDescriptor folder) : folder_(std::move(folder)) {}

  bool in_memory() const { return folder_.get() < 0; }

  // Creates the entry or replaces its bytes; a replaced entry keeps its place.
  StoreResult Put(EntryId id, std::string_view payload);
  // Removing an entry that is not there is done too.
  StoreResult Remove(EntryId id);
  // Every entry, oldest first. From a folder it reads the files again: removes
  // leftover temporary files and sets aside (as "<name>.corrupt") every file
  // that is not whole, with one line each.
  std::vector<StoredEntry> Load();

 private:
  std::vector<StoredEntry> LoadFolder();
  void Learn(const std::vector<StoredEntry>& entries);
  std::uint64_t SequenceFor(EntryId id);

  FileDescriptor folder_;
  std::map<EntryId, std::uint64_t> sequences_;
  std::map<EntryId, std::string> in_memory_payloads_;
  std::uint64_t next_sequence_ = 1;
};

struct OpenedQueue {
  QueueStore store;
  std::vector<StoredEntry> entries;  // what the folder held, oldest first
};

// Opens the store in `folder` and loads it; an unset or refused folder gives
// a store in memory and prints the one line that says so and why.
OpenedQueue OpenQueueStore(const char* folder);

#pragma once
// The durable store under the upload queue: opaque entries, each a small file
// in the daemon's state folder, kept across restarts and power cuts.
//
// - Every Put and Remove is one write that is on the card when it returns: a
//   temporary file in the same folder, fsync, rename over the entry, fsync of
//   the folder. A cut at any instant leaves the entry as it was or as it
//   became, never torn. A failure is returned, never retried here: the caller
//   tries again at its next pass.
// - Flash wears with every write: callers write once per change of an entry,
//   never per progress step of an upload.
// - The caller bounds how many entries there are (and a start reads no more
//   than that bound); the store bounds each payload (kMaxEntryPayload).
// - Entries load in the order they were first put: each file's name keeps its
//   sequence number, which a replace keeps and a restart continues.
// - A file that is not an entry this release can use is set aside, renamed,
//   never deleted at once; of the damaged ones the newest few are kept.
// - Without a usable folder (or with another daemon holding its lock) the
//   same calls keep the entries in memory, which a restart forgets. A folder
//   removed while the daemon runs is made again, with the checks of a start,
//   at the next Put or Remove, and every entry is written into it again.
//
// - Entry files of the previous release's form (queue/previous_entry_file.h)
//   are carried over at a load: each whole one becomes an entry of this form
//   with its id and sequence, written and on the card before its old file is
//   removed; a damaged one is set aside like any unreadable file.
//
// Not locked: one caller at a time (the start before the threads, then
// KeepQueueChanges, whose writers take turns). It prints its lines, so call
// it where no lock is held.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "queue/entry_file.h"
#include "queue/file_system.h"
#include "queue/state_folder.h"

struct StoredEntry {
  EntryId id = 0;
  std::uint64_t sequence = 0;
  std::string payload;
};

// Turns the payload of an entry file of the previous release's form into
// this release's payload, or says why it cannot (the file is then set aside).
using PreviousPayload = bool (*)(std::string_view previous, std::string* payload, std::string* why);

enum class StoreStatus { kDone, kTooLarge, kFailed };

struct StoreResult {
  StoreStatus status = StoreStatus::kDone;
  int error = 0;  // the errno when kFailed
};

// Why an entry's file is set aside, which names it: a damaged file no release
// can use ("<name>.corrupt"; only the newest kKeptDamagedFiles stay), or one
// that a newer release wrote ("<name>.newer"; kept, for that release's
// developers and for whoever goes back to it: a rollback sets aside at most
// one queue of them, once).
enum class AsideKind { kDamaged, kNewer };

// A damaged file is evidence for whoever services the camera; the newest
// few show what happened, and a failing card that damages a file at every
// start would otherwise fill the folder with them (at most 8 x 64 KiB here).
inline constexpr std::size_t kKeptDamagedFiles = 8;

class QueueStore {
 public:
  // A store in memory.
  QueueStore() = default;
  // A store in the folder at `path`, which OpenStateFolder opened, checked
  // and locked through `fs`. Without `previous`, files of the previous
  // release's form are left as they are.
  QueueStore(std::string path, StateFolder folder, const FileSystem& fs,
             PreviousPayload previous = nullptr);

  bool in_memory() const { return folder_.fd.get() < 0; }

  // Creates the entry or replaces its bytes; a replaced entry keeps its place.
  StoreResult Put(EntryId id, std::string_view payload);
  // Removing an entry that is not there is done too.
  StoreResult Remove(EntryId id);
  // Renames the entry's file aside with a line naming `why`, and forgets the
  // entry. For what the caller cannot read in a payload.
  void SetAside(EntryId id, AsideKind kind, const std::string& why);
  // Every entry, oldest first, at most `bound` of them. From a folder it
  // reads the files again: removes leftover temporary files, sets aside (as
  // "<name>.corrupt") every file that cannot be read whole, with one line
  // each, and the entries past the oldest `bound` (as "<name>.unread"), with
  // one line for all; it reads no file of those. A file of the previous
  // release's form names no sequence, so each is read to place it among the
  // others; those among the oldest `bound` are carried over, with one line
  // saying how many.
  std::vector<StoredEntry> Load(std::size_t bound);

 private:
  struct Kept {
    std::uint64_t sequence = 0;
    std::string payload;
  };

  struct CarryOverState;

  std::vector<StoredEntry> LoadFolder(std::size_t bound);
  bool AlreadyCarried(EntryName name, std::string_view previous, CarryOverState* state);
  std::optional<StoredEntry> CarryOver(EntryName name, CarryOverState* state);
  StoreResult FolderReady();
  StoreResult Write(EntryId id, const Kept& kept);
  void PruneDamaged();

  const FileSystem* fs_ = &PosixFileSystem();
  PreviousPayload previous_ = nullptr;
  std::string path_;
  StateFolder folder_;
  // What is on the card (in memory: all there is), for a folder made again.
  std::map<EntryId, Kept> kept_;
  std::set<EntryId> unwritten_;  // not yet in a folder made again
  std::uint64_t next_sequence_ = 1;
};

struct OpenedQueue {
  QueueStore store;
  std::vector<StoredEntry> entries;  // what the folder held, oldest first
  // Where the queue lives, for the start's settings line: "in <folder>", or
  // "in memory: <why>".
  std::string where;
};

// Opens the store in `folder` and loads at most `bound` entries; an unset or
// refused folder gives a store in memory and prints the one line that says
// so and why.
OpenedQueue OpenQueueStore(const char* folder, std::size_t bound,
                           const FileSystem& fs = PosixFileSystem(),
                           PreviousPayload previous = nullptr);

#include "queue/queue_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <queue>
#include <utility>

#include "core/error_text.h"
#include "core/log_text.h"
#include "queue/previous_entry_file.h"

namespace {

// Written by Put and renamed over the entry; a cut leaves one behind, which
// the next load removes. Never taken for an entry: ParseEntryFileName wants
// the name to start with "entry-".
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::string_view kDamagedSuffix = ".corrupt";
constexpr std::string_view kNewerSuffix = ".newer";
constexpr std::string_view kUnreadSuffix = ".unread";

StoreResult Failed(int error) { return {StoreStatus::kFailed, error}; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool WriteAll(const FileSystem& fs, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = fs.write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote == 0) errno = EIO;  // no progress and no error: do not loop on it
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

StoreResult SyncFolder(const FileSystem& fs, int folder) {
  return fs.sync(folder) == 0 ? StoreResult{} : Failed(errno);
}

// The temporary file is whole and on the card before the rename makes it the
// entry, and the rename is on the card before the caller hears of it.
StoreResult WriteEntry(const FileSystem& fs, int folder, const std::string& name,
                       std::string_view bytes) {
  const std::string temp = std::string(kTempPrefix) + name;
  fs.unlink_at(folder, temp.c_str());
  FsFile fd(&fs, fs.open_at(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Failed(errno);
  const bool written = WriteAll(fs, fd.get(), bytes) && fs.sync(fd.get()) == 0;
  const int error = errno;
  const bool closed = fd.Close();
  if (!written || !closed || fs.rename_at(folder, temp.c_str(), name.c_str()) != 0) {
    const int cause = !written ? error : errno;
    fs.unlink_at(folder, temp.c_str());
    return Failed(cause);
  }
  return SyncFolder(fs, folder);
}

// The names in the folder, one at a time, as a function of the name.
template <typename Each>
int ListFolder(const FileSystem& fs, int folder, Each each) {
  return fs.list(
      folder, [](void* context, const char* name) { (*static_cast<Each*>(context))(name); }, &each);
}

enum class ReadOutcome { kWhole, kUnreadable, kNotRegular, kTooLarge };

// At most one byte more than `limit`: enough to tell a file that is too
// long, never more read into memory.
ReadOutcome ReadBounded(const FileSystem& fs, int folder, const std::string& name,
                        std::size_t limit, std::string* bytes, int* error) {
  FsFile fd(&fs, fs.open_at(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
  struct stat info {};
  if (fd.get() < 0 || fs.stat(fd.get(), &info) != 0) {
    *error = errno;
    return *error == ELOOP ? ReadOutcome::kNotRegular : ReadOutcome::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) return ReadOutcome::kNotRegular;
  bytes->resize(limit + 1);
  std::size_t have = 0;
  while (have < bytes->size()) {
    const ssize_t got = fs.read(fd.get(), bytes->data() + have, bytes->size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      return ReadOutcome::kUnreadable;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes->resize(have);
  return have > limit ? ReadOutcome::kTooLarge : ReadOutcome::kWhole;
}

std::string WhyNotRead(ReadOutcome outcome, int error) {
  switch (outcome) {
    case ReadOutcome::kNotRegular:
      return "not a regular file";
    case ReadOutcome::kTooLarge:
      return "larger than the entry limit of " + std::to_string(kMaxEntryPayload);
    case ReadOutcome::kUnreadable:
    case ReadOutcome::kWhole:
      break;
  }
  return "unreadable (" + ErrorText(error) + ")";
}

// Renamed, not removed: what a failing card or another release left may
// still be worth reading. True when the folder changed.
bool SetAsideFile(const FileSystem& fs, int folder, const std::string& name,
                  std::string_view suffix, const std::string& why) {
  const std::string aside = name + std::string(suffix);
  if (fs.rename_at(folder, name.c_str(), aside.c_str()) == 0) {
    std::printf("Queue entry %s set aside as %s: %s\n", name.c_str(), aside.c_str(), why.c_str());
    return true;
  }
  std::printf("Queue entry %s is not loaded (%s) and cannot be set aside: %s\n", name.c_str(),
              why.c_str(), ErrorText(errno).c_str());
  return false;
}

// The previous release's file of `id`, whole in `bytes`, or set aside with
// its line.
bool ReadPrevious(const FileSystem& fs, int folder, EntryId id, std::string* bytes,
                  PreviousEntry* entry, bool* changed) {
  const std::string name = PreviousEntryFileName(id);
  int error = 0;
  const ReadOutcome outcome = ReadBounded(fs, folder, name, kMaxPreviousEntryFile, bytes, &error);
  std::string why;
  if (outcome != ReadOutcome::kWhole) {
    why = WhyNotRead(outcome, error);
  } else {
    *entry = DecodePreviousEntryFile(*bytes, id);
    if (entry->damage == nullptr) return true;
    why = entry->damage;
  }
  *changed |= SetAsideFile(fs, folder, name, kDamagedSuffix, why);
  return false;
}

// A name a load found: this release's, or a file of the previous release's
// form (whose sequence was read from inside it). The same name in both
// forms is one entry a cut left in both, this release's first.
struct Found {
  EntryName name;
  bool previous = false;
};

bool operator<(const Found& a, const Found& b) {
  if (a.name < b.name) return true;
  if (b.name < a.name) return false;
  return a.previous < b.previous;
}

int RefusalError(const StateFolder& folder) {
  switch (folder.refusal) {
    case FolderRefusal::kInUse:
      return EWOULDBLOCK;
    case FolderRefusal::kLink:
      return ELOOP;
    case FolderRefusal::kNotFolder:
      return ENOTDIR;
    case FolderRefusal::kOwnedByOther:
    case FolderRefusal::kWritableByOthers:
      return EPERM;
    default:
      return folder.error != 0 ? folder.error : EIO;
  }
}

}  // namespace

QueueStore::QueueStore(std::string path, StateFolder folder, const FileSystem& fs,
                       PreviousPayload previous)
    : fs_(&fs), previous_(previous), path_(std::move(path)), folder_(std::move(folder)) {}

// A folder removed under the daemon (a clean-up script, an integrator's
// reset) still answers through its descriptor, but nothing written there is
// kept: the entries go into a folder made again at the same path, after the
// same checks and lock as at start.
StoreResult QueueStore::FolderReady() {
  struct stat info {};
  if (fs_->stat(folder_.fd.get(), &info) == 0 && info.st_nlink == 0) {
    StateFolder again = OpenStateFolder(path_.c_str(), *fs_);
    if (again.refusal != FolderRefusal::kNone) return Failed(RefusalError(again));
    folder_ = std::move(again);
    for (const auto& [id, kept] : kept_) unwritten_.insert(id);
    std::printf("Queue folder %s was removed; made again, %zu entries to write again\n",
                LogText(path_).c_str(), unwritten_.size());
  }
  while (!unwritten_.empty()) {
    const EntryId id = *unwritten_.begin();
    const StoreResult written = Write(id, kept_[id]);
    if (written.status != StoreStatus::kDone) return written;
    unwritten_.erase(id);
  }
  return {};
}

StoreResult QueueStore::Write(EntryId id, const Kept& kept) {
  return WriteEntry(*fs_, folder_.fd.get(), EntryFileName({kept.sequence, id}), kept.payload);
}

StoreResult QueueStore::Put(EntryId id, std::string_view payload) {
  if (payload.size() > kMaxEntryPayload) return {StoreStatus::kTooLarge, 0};
  // Before this entry changes: a folder made again gets the others first.
  const StoreResult ready = in_memory() ? StoreResult{} : FolderReady();
  const auto known = kept_.find(id);
  Kept& kept = kept_[id];
  if (known == kept_.end()) kept.sequence = next_sequence_++;
  // Kept even when the write fails: a failed write may still have reached
  // the card (a cut between the rename and the folder's fsync), so a later
  // Remove must remove it, and a retry keeps its place.
  kept.payload = std::string(payload);
  if (in_memory()) return {};
  if (ready.status != StoreStatus::kDone) {
    unwritten_.insert(id);
    return ready;
  }
  return Write(id, kept);
}

StoreResult QueueStore::Remove(EntryId id) {
  const auto known = kept_.find(id);
  if (known == kept_.end()) return {};  // never put: no file of it can be there
  unwritten_.erase(id);
  if (!in_memory()) {
    if (const StoreResult ready = FolderReady(); ready.status != StoreStatus::kDone) {
      unwritten_.insert(id);
      return ready;
    }
    const std::string name = EntryFileName({known->second.sequence, id});
    if (fs_->unlink_at(folder_.fd.get(), name.c_str()) != 0) {
      if (errno != ENOENT) return Failed(errno);
    } else if (const StoreResult synced = SyncFolder(*fs_, folder_.fd.get());
               synced.status != StoreStatus::kDone) {
      return synced;
    }
  }
  kept_.erase(known);
  return {};
}

void QueueStore::SetAside(EntryId id, AsideKind kind, const std::string& why) {
  const auto known = kept_.find(id);
  if (known == kept_.end()) return;
  const EntryName name{known->second.sequence, id};
  kept_.erase(known);
  unwritten_.erase(id);
  if (in_memory()) return;
  const std::string_view suffix = kind == AsideKind::kNewer ? kNewerSuffix : kDamagedSuffix;
  if (SetAsideFile(*fs_, folder_.fd.get(), EntryFileName(name), suffix, why)) {
    SyncFolder(*fs_, folder_.fd.get());
  }
  if (kind == AsideKind::kDamaged) PruneDamaged();
}

std::vector<StoredEntry> QueueStore::Load(std::size_t bound) {
  std::vector<StoredEntry> entries;
  if (in_memory()) {
    for (const auto& [id, kept] : kept_) entries.push_back({id, kept.sequence, kept.payload});
    std::sort(entries.begin(), entries.end(), [](const StoredEntry& a, const StoredEntry& b) {
      return EntryName{a.sequence, a.id} < EntryName{b.sequence, b.id};
    });
    if (entries.size() > bound) entries.resize(bound);
    return entries;
  }
  entries = LoadFolder(bound);
  kept_.clear();
  unwritten_.clear();
  for (const StoredEntry& entry : entries) {
    kept_[entry.id] = {entry.sequence, entry.payload};
    next_sequence_ = std::max(next_sequence_, entry.sequence + 1);
  }
  return entries;
}

struct QueueStore::CarryOverState {
  std::set<EntryName> taken;  // this release's names that hold a previous file's id
  EntryId highest_id = 0;     // of every name found, for an id given anew
  std::size_t carried = 0;
  bool changed = false;
};

// The oldest entries are the ones read: a running queue at its bound refuses
// the newest clip and keeps the older ones, so the oldest are the ones a
// daemon with this bound would hold, and they are the nearest to their time
// limit. The others are named only: their names, not their files, are read
// (but for the previous release's files, whose names hold no sequence).
std::vector<StoredEntry> QueueStore::LoadFolder(std::size_t bound) {
  const int folder = folder_.fd.get();
  CarryOverState state;
  std::priority_queue<Found> oldest;  // the `bound` oldest names, newest on top
  std::size_t found = 0;
  const auto consider = [&](Found name) {
    ++found;
    next_sequence_ = std::max(next_sequence_, name.name.sequence + 1);
    state.highest_id = std::max(state.highest_id, name.name.id);
    oldest.push(name);
    if (oldest.size() > bound) oldest.pop();
  };
  std::vector<EntryId> previous_ids;
  const int listed = ListFolder(*fs_, folder, [&](const char* text) {
    EntryName name;
    EntryId id = 0;
    if (StartsWith(text, kTempPrefix)) {
      state.changed |= fs_->unlink_at(folder, text) == 0;
    } else if (ParseEntryFileName(text, &name)) {
      // Set-aside files and anything else that is no entry's name stay as they are.
      consider({name, false});
    } else if (previous_ != nullptr && ParsePreviousEntryFileName(text, &id)) {
      previous_ids.push_back(id);
    }
  });
  if (listed != 0) {
    std::printf("Queue folder cannot be listed: %s\n", ErrorText(errno).c_str());
    return {};
  }
  // The previous release's sequence numbers are this release's kind (first
  // put, kept by a replace, continued after the highest): an entry carried
  // over keeps its own, and with it its place among the others, and the
  // entries queued after it continue after it.
  std::vector<Found> previous;
  if (!previous_ids.empty()) {
    std::sort(previous_ids.begin(), previous_ids.end());
    ListFolder(*fs_, folder, [&](const char* text) {
      EntryName name;
      if (ParseEntryFileName(text, &name) &&
          std::binary_search(previous_ids.begin(), previous_ids.end(), name.id)) {
        state.taken.insert(name);
      }
    });
    std::string bytes;
    for (const EntryId id : previous_ids) {
      PreviousEntry entry;
      if (!ReadPrevious(*fs_, folder, id, &bytes, &entry, &state.changed)) continue;
      const Found name{{entry.sequence, id}, true};
      // One entry, not two, toward the bound.
      if (AlreadyCarried(name.name, entry.payload, &state)) continue;
      previous.push_back(name);
      consider(name);
    }
  }
  if (found > oldest.size()) {
    const Found newest_kept = oldest.empty() ? Found{} : oldest.top();
    const auto past_bound = [&](const Found& name) { return oldest.empty() || newest_kept < name; };
    std::size_t unread = 0;
    const auto set_unread = [&](const std::string& text) {
      const std::string aside = text + std::string(kUnreadSuffix);
      unread += fs_->rename_at(folder, text.c_str(), aside.c_str()) == 0;
    };
    ListFolder(*fs_, folder, [&](const char* text) {
      EntryName name;
      if (ParseEntryFileName(text, &name) && past_bound({name, false})) set_unread(text);
    });
    for (const Found& name : previous) {
      if (past_bound(name)) set_unread(PreviousEntryFileName(name.name.id));
    }
    state.changed |= unread > 0;
    std::printf(
        "Queue folder holds %zu entries, over the bound of %zu: the newest %zu set aside "
        "unread as entry-*%s\n",
        found, bound, unread, std::string(kUnreadSuffix).c_str());
  }
  std::vector<Found> names;
  names.reserve(oldest.size());
  for (; !oldest.empty(); oldest.pop()) names.push_back(oldest.top());
  std::reverse(names.begin(), names.end());
  std::vector<StoredEntry> entries;
  bool damaged = false;
  for (const Found& name : names) {
    if (name.previous) {
      if (std::optional<StoredEntry> carried = CarryOver(name.name, &state)) {
        entries.push_back(std::move(*carried));
      }
      continue;
    }
    const std::string text = EntryFileName(name.name);
    std::string bytes;
    int error = 0;
    const ReadOutcome outcome = ReadBounded(*fs_, folder, text, kMaxEntryPayload, &bytes, &error);
    if (outcome == ReadOutcome::kWhole) {
      entries.push_back({name.name.id, name.name.sequence, std::move(bytes)});
    } else {
      const bool set_aside =
          SetAsideFile(*fs_, folder, text, kDamagedSuffix, WhyNotRead(outcome, error));
      state.changed |= set_aside;
      damaged |= set_aside;
    }
  }
  if (!previous_ids.empty()) {
    std::printf("Queue entries carried over from the previous format: %zu of %zu found\n",
                state.carried, previous_ids.size());
  }
  // The removals and renames are on the card before anything is written on
  // top of them.
  if (state.changed) SyncFolder(*fs_, folder);
  if (damaged) PruneDamaged();
  return entries;
}

// A cut between a carry-over's write and its removal of the old file left
// the entry in both forms: the same name, holding what the carry-over
// writes. The old file goes now.
bool QueueStore::AlreadyCarried(EntryName name, std::string_view previous, CarryOverState* state) {
  if (state->taken.count(name) == 0) return false;
  const int folder = folder_.fd.get();
  std::string payload;
  std::string why;
  std::string written;
  int error = 0;
  if (!previous_(previous, &payload, &why) ||
      ReadBounded(*fs_, folder, EntryFileName(name), kMaxEntryPayload, &written, &error) !=
          ReadOutcome::kWhole ||
      written != payload) {
    return false;
  }
  state->changed |= fs_->unlink_at(folder, PreviousEntryFileName(name.id).c_str()) == 0;
  ++state->carried;
  return true;
}

// A previous release's entry becomes one of this release's: written whole
// and on the card first, its old file removed only then (a cut between the
// two leaves both, for AlreadyCarried).
std::optional<StoredEntry> QueueStore::CarryOver(EntryName name, CarryOverState* state) {
  const int folder = folder_.fd.get();
  std::string bytes;
  PreviousEntry entry;
  if (!ReadPrevious(*fs_, folder, name.id, &bytes, &entry, &state->changed)) return std::nullopt;
  const std::string old_name = PreviousEntryFileName(name.id);
  std::string payload;
  std::string why;
  if (!previous_(entry.payload, &payload, &why)) {
    state->changed |= SetAsideFile(*fs_, folder, old_name, kDamagedSuffix, why);
    return std::nullopt;
  }
  EntryName target = name;
  // Another clip holds the id (this release's queue, then the previous
  // release's after a rollback, each counting from 1): this one gets a new
  // id, past every one found.
  if (std::any_of(state->taken.begin(), state->taken.end(),
                  [&](const EntryName& taken) { return taken.id == name.id; })) {
    target.id = ++state->highest_id;
  }
  const std::string new_name = EntryFileName(target);
  if (const StoreResult written = WriteEntry(*fs_, folder, new_name, payload);
      written.status != StoreStatus::kDone) {
    // The rename may have reached the card: the name is this carry-over's
    // alone, and the old file stays for the next start.
    fs_->unlink_at(folder, new_name.c_str());
    std::printf("Queue entry %s not carried over (%s); left for the next start\n", old_name.c_str(),
                ErrorText(written.error).c_str());
    return std::nullopt;
  }
  state->changed |= fs_->unlink_at(folder, old_name.c_str()) == 0;
  ++state->carried;
  return StoredEntry{target.id, target.sequence, std::move(payload)};
}

// The oldest damaged files beyond kKeptDamagedFiles go, each with a line;
// the order is their entries' order.
void QueueStore::PruneDamaged() {
  const int folder = folder_.fd.get();
  std::vector<EntryName> damaged;
  ListFolder(*fs_, folder, [&](const char* text) {
    const std::string_view name(text);
    EntryName parsed;
    if (EndsWith(name, kDamagedSuffix) &&
        ParseEntryFileName(name.substr(0, name.size() - kDamagedSuffix.size()), &parsed)) {
      damaged.push_back(parsed);
    }
  });
  if (damaged.size() <= kKeptDamagedFiles) return;
  std::sort(damaged.begin(), damaged.end());
  bool removed = false;
  for (std::size_t i = 0; i + kKeptDamagedFiles < damaged.size(); ++i) {
    const std::string name = EntryFileName(damaged[i]) + std::string(kDamagedSuffix);
    if (fs_->unlink_at(folder, name.c_str()) != 0) continue;
    removed = true;
    std::printf("Queue entry set aside earlier removed: %s (the newest %zu are kept)\n",
                name.c_str(), kKeptDamagedFiles);
  }
  if (removed) SyncFolder(*fs_, folder);
}

OpenedQueue OpenQueueStore(const char* folder, std::size_t bound, const FileSystem& fs,
                           PreviousPayload previous) {
  StateFolder opened = OpenStateFolder(folder, fs);
  if (opened.refusal != FolderRefusal::kNone) {
    std::printf("%s\n", InMemoryLine(folder, opened).c_str());
    OpenedQueue in_memory;
    in_memory.where = InMemoryWhere(folder, opened);
    return in_memory;
  }
  OpenedQueue queue{
      QueueStore(folder, std::move(opened), fs, previous), {}, "in " + LogText(folder)};
  queue.entries = queue.store.Load(bound);
  return queue;
}

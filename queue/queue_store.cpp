#include "queue/queue_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <queue>
#include <utility>

#include "core/log_text.h"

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

// At most one byte more than the largest entry: enough to tell a file that
// is too long, never more read into memory.
ReadOutcome ReadBounded(const FileSystem& fs, int folder, const std::string& name,
                        std::string* bytes, int* error) {
  FsFile fd(&fs, fs.open_at(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
  struct stat info {};
  if (fd.get() < 0 || fs.stat(fd.get(), &info) != 0) {
    *error = errno;
    return *error == ELOOP ? ReadOutcome::kNotRegular : ReadOutcome::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) return ReadOutcome::kNotRegular;
  bytes->resize(kMaxEntryPayload + 1);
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
  return have > kMaxEntryPayload ? ReadOutcome::kTooLarge : ReadOutcome::kWhole;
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

QueueStore::QueueStore(std::string path, StateFolder folder, const FileSystem& fs)
    : fs_(&fs), path_(std::move(path)), folder_(std::move(folder)) {}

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

// The oldest entries are the ones read: a running queue at its bound refuses
// the newest clip and keeps the older ones, so the oldest are the ones a
// daemon with this bound would hold, and they are the nearest to their time
// limit. The others are named only: their names, not their files, are read.
std::vector<StoredEntry> QueueStore::LoadFolder(std::size_t bound) {
  const int folder = folder_.fd.get();
  bool changed = false;
  std::priority_queue<EntryName> oldest;  // the `bound` oldest names, newest on top
  std::size_t found = 0;
  const int listed = ListFolder(*fs_, folder, [&](const char* text) {
    EntryName name;
    if (StartsWith(text, kTempPrefix)) {
      changed |= fs_->unlink_at(folder, text) == 0;
    } else if (ParseEntryFileName(text, &name)) {
      // Set-aside files and anything else that is no entry's name stay as they are.
      ++found;
      next_sequence_ = std::max(next_sequence_, name.sequence + 1);
      oldest.push(name);
      if (oldest.size() > bound) oldest.pop();
    }
  });
  if (listed != 0) {
    std::printf("Queue folder cannot be listed: %s\n", ErrorText(errno).c_str());
    return {};
  }
  if (found > oldest.size()) {
    const EntryName newest_kept = oldest.empty() ? EntryName{} : oldest.top();
    std::size_t unread = 0;
    ListFolder(*fs_, folder, [&](const char* text) {
      EntryName name;
      if (!ParseEntryFileName(text, &name) || !(newest_kept < name || oldest.empty())) return;
      const std::string aside = std::string(text) + std::string(kUnreadSuffix);
      unread += fs_->rename_at(folder, text, aside.c_str()) == 0;
    });
    changed |= unread > 0;
    std::printf(
        "Queue folder holds %zu entries, over the bound of %zu: the newest %zu set aside "
        "unread as entry-*%s\n",
        found, bound, unread, std::string(kUnreadSuffix).c_str());
  }
  std::vector<EntryName> names;
  names.reserve(oldest.size());
  for (; !oldest.empty(); oldest.pop()) names.push_back(oldest.top());
  std::reverse(names.begin(), names.end());
  std::vector<StoredEntry> entries;
  bool damaged = false;
  for (const EntryName& name : names) {
    const std::string text = EntryFileName(name);
    std::string bytes;
    int error = 0;
    const ReadOutcome outcome = ReadBounded(*fs_, folder, text, &bytes, &error);
    if (outcome == ReadOutcome::kWhole) {
      entries.push_back({name.id, name.sequence, std::move(bytes)});
    } else {
      const bool set_aside =
          SetAsideFile(*fs_, folder, text, kDamagedSuffix, WhyNotRead(outcome, error));
      changed |= set_aside;
      damaged |= set_aside;
    }
  }
  // The removals and renames are on the card before anything is written on
  // top of them.
  if (changed) SyncFolder(*fs_, folder);
  if (damaged) PruneDamaged();
  return entries;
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

OpenedQueue OpenQueueStore(const char* folder, std::size_t bound, const FileSystem& fs) {
  StateFolder opened = OpenStateFolder(folder, fs);
  if (opened.refusal != FolderRefusal::kNone) {
    std::printf("%s\n", InMemoryLine(folder, opened).c_str());
    return {};
  }
  OpenedQueue queue{QueueStore(folder, std::move(opened), fs), {}};
  queue.entries = queue.store.Load(bound);
  return queue;
}

#include "queue/queue_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "queue/state_folder.h"

namespace {

// Written by Put and renamed over the entry; a cut leaves one behind, which
// the next load removes. Never taken for an entry: ParseEntryFileName wants
// the name to start with "entry-".
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr const char* kCorruptSuffix = ".corrupt";

StoreResult Failed(int error) { return {StoreStatus::kFailed, error}; }

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote == 0) errno = EIO;  // no progress and no error: do not loop on it
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

StoreResult SyncFolder(int folder) { return fsync(folder) == 0 ? StoreResult{} : Failed(errno); }

// The temporary file is whole and on the card before the rename makes it the
// entry, and the rename is on the card before the caller hears of it.
StoreResult WriteEntry(int folder, const std::string& name, std::string_view bytes) {
  const std::string temp = std::string(kTempPrefix) + name;
  unlinkat(folder, temp.c_str(), 0);
  FileDescriptor fd(
      openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Failed(errno);
  const bool written = WriteAll(fd.get(), bytes) && fsync(fd.get()) == 0;
  const int error = errno;
  // close() reports what a network or FUSE file system defers to it.
  const bool closed = close(fd.release()) == 0;
  if (!written || !closed || renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    const int cause = !written ? error : errno;
    unlinkat(folder, temp.c_str(), 0);
    return Failed(cause);
  }
  return SyncFolder(folder);
}

struct CloseListing {
  void operator()(DIR* dir) const { closedir(dir); }
};
using Listing = std::unique_ptr<DIR, CloseListing>;

// A descriptor of its own, not a dup(): a dup shares the read position, and
// the second listing would start where the first ended. closedir closes it.
Listing ListFolder(int folder) {
  FileDescriptor listed(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listed.get() < 0) return nullptr;
  Listing dir(fdopendir(listed.get()));
  if (dir) listed.release();
  return dir;
}

// At most one byte more than the largest whole file: enough to tell a file
// that is too long, never more read into memory.
bool ReadBounded(int folder, const char* name, std::string* bytes, int* error) {
  FileDescriptor fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
    *error = errno;
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = EINVAL;  // a folder, a pipe or a device: told apart in WhyUnread
    return false;
  }
  bytes->resize(kEntryHeaderSize + kMaxEntryPayload + 1);
  std::size_t have = 0;
  while (have < bytes->size()) {
    const ssize_t got = read(fd.get(), bytes->data() + have, bytes->size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      return false;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes->resize(have);
  return true;
}

// Renamed, not removed: what a failing card left may still be worth reading.
void SetAside(int folder, const std::string& name, const std::string& why) {
  const std::string aside = name + kCorruptSuffix;
  if (renameat(folder, name.c_str(), folder, aside.c_str()) == 0) {
    std::printf("Queue entry %s set aside as %s: %s\n", name.c_str(), aside.c_str(), why.c_str());
  } else {
    std::printf("Queue entry %s is not loaded (%s) and cannot be set aside: %s\n", name.c_str(),
                why.c_str(), ErrorText(errno).c_str());
  }
}

std::string WhyUnread(int error) {
  return error == EINVAL || error == ELOOP ? "not a regular file"
                                           : "unreadable (" + ErrorText(error) + ")";
}

std::string WhyNotWhole(EntryVerdict verdict) {
  std::string why = EntryVerdictText(verdict);
  if (verdict == EntryVerdict::kOverLimit) why += " of " + std::to_string(kMaxEntryPayload);
  return why;
}

bool Older(const StoredEntry& a, const StoredEntry& b) {
  return a.sequence != b.sequence ? a.sequence < b.sequence : a.id < b.id;
}

}  // namespace

StoreResult QueueStore::Put(EntryId id, std::string_view payload) {
  if (payload.size() > kMaxEntryPayload) return {StoreStatus::kTooLarge, 0};
  const std::uint64_t sequence = SequenceFor(id);
  if (in_memory()) {
    in_memory_payloads_[id] = std::string(payload);
  } else {
    const StoreResult written =
        WriteEntry(folder_.get(), EntryFileName(id), EncodeEntryFile(id, sequence, payload));
    if (written.status != StoreStatus::kDone) return written;
  }
  sequences_[id] = sequence;
  return {};
}

StoreResult QueueStore::Remove(EntryId id) {
  if (!in_memory()) {
    if (unlinkat(folder_.get(), EntryFileName(id).c_str(), 0) != 0) {
      if (errno != ENOENT) return Failed(errno);
    } else if (const StoreResult synced = SyncFolder(folder_.get());
               synced.status != StoreStatus::kDone) {
      return synced;
    }
  }
  in_memory_payloads_.erase(id);
  sequences_.erase(id);
  return {};
}

std::vector<StoredEntry> QueueStore::Load() {
  std::vector<StoredEntry> entries;
  if (in_memory()) {
    for (const auto& [id, payload] : in_memory_payloads_) {
      entries.push_back({id, sequences_[id], payload});
    }
  } else {
    entries = LoadFolder();
  }
  std::sort(entries.begin(), entries.end(), Older);
  Learn(entries);
  return entries;
}

std::vector<StoredEntry> QueueStore::LoadFolder() {
  std::vector<StoredEntry> entries;
  Listing dir = ListFolder(folder_.get());
  if (!dir) {
    std::printf("Queue folder cannot be listed: %s\n", ErrorText(errno).c_str());
    return entries;
  }
  bool changed = false;
  std::string bytes;
  while (const dirent* found = readdir(dir.get())) {
    const std::string name = found->d_name;
    EntryId id = 0;
    if (name.compare(0, kTempPrefix.size(), kTempPrefix) == 0) {
      changed |= unlinkat(folder_.get(), name.c_str(), 0) == 0;
      continue;
    }
    // Set-aside files and anything else that is no entry's name stay as they are.
    if (!ParseEntryFileName(name, &id)) continue;
    int error = 0;
    if (!ReadBounded(folder_.get(), name.c_str(), &bytes, &error)) {
      SetAside(folder_.get(), name, WhyUnread(error));
      changed = true;
      continue;
    }
    const DecodedEntry decoded = DecodeEntryFile(bytes, id);
    if (decoded.verdict != EntryVerdict::kWhole) {
      SetAside(folder_.get(), name, WhyNotWhole(decoded.verdict));
      changed = true;
      continue;
    }
    entries.push_back({id, decoded.sequence, std::string(decoded.payload)});
  }
  // The removals and renames are on the card before anything is written on
  // top of them.
  if (changed) SyncFolder(folder_.get());
  return entries;
}

void QueueStore::Learn(const std::vector<StoredEntry>& entries) {
  sequences_.clear();
  for (const StoredEntry& entry : entries) {
    sequences_[entry.id] = entry.sequence;
    next_sequence_ = std::max(next_sequence_, entry.sequence + 1);
  }
}

std::uint64_t QueueStore::SequenceFor(EntryId id) {
  const auto known = sequences_.find(id);
  return known != sequences_.end() ? known->second : next_sequence_++;
}

OpenedQueue OpenQueueStore(const char* folder) {
  StateFolder opened = OpenStateFolder(folder);
  if (opened.refusal != FolderRefusal::kNone) {
    std::printf("%s\n", InMemoryLine(folder, opened).c_str());
    return {};
  }
  OpenedQueue queue{QueueStore(std::move(opened.fd)), {}};
  queue.entries = queue.store.Load();
  return queue;
}

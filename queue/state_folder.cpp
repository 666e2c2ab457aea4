#include "queue/state_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/error_text.h"
#include "core/log_text.h"

namespace {

// A file the check creates and removes at once to learn that the folder takes
// writes (a read-only mount, a full card); its name is a temporary file's, so a
// cut between the two leaves a file that the next load removes.
constexpr const char* kProbeName = ".tmp-probe";

StateFolder Refused(FolderRefusal refusal, int error = 0) {
  StateFolder folder;
  folder.refusal = refusal;
  folder.error = error;
  return folder;
}

FolderRefusal WhyNotOpened(const char* path, const FileSystem& fs) {
  struct stat info {};
  if (fs.stat_path(path, &info) == 0 && S_ISLNK(info.st_mode)) return FolderRefusal::kLink;
  return FolderRefusal::kNotFolder;
}

int ProbeWrite(int folder, const FileSystem& fs) {
  fs.unlink_at(folder, kProbeName);
  FsFile probe(&fs, fs.open_at(folder, kProbeName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (probe.get() < 0) return errno;
  fs.unlink_at(folder, kProbeName);
  return 0;
}

// A folder just made is in its parent on the card before any entry goes in
// it: otherwise a cut could take the folder, and every entry with it.
void SyncParent(const char* path, const FileSystem& fs) {
  std::string parent(path);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.find_last_of('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  FsFile folder(&fs, fs.open_folder(parent.c_str(), true));
  if (folder.get() >= 0) fs.sync(folder.get());
}

bool WriteAll(const FileSystem& fs, int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = fs.write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The pid the holder wrote, or 0: a holder that has not written it yet.
pid_t ReadHolder(const FileSystem& fs, int lock) {
  char text[24] = "";
  const ssize_t got = fs.read(lock, text, sizeof text - 1);
  if (got <= 0) return 0;
  pid_t pid = 0;
  const auto parsed = std::from_chars(text, text + got, pid);
  return parsed.ec == std::errc() && parsed.ptr < text + got && *parsed.ptr == '\n' ? pid : 0;
}

// Not made durable: the pid means something only while its daemon runs, and
// a start after a cut writes its own.
int TakeLock(int folder, const FileSystem& fs, StateFolder* opened) {
  FsFile lock(&fs, fs.open_at(folder, kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return errno;
  if (fs.lock(lock.get()) != 0) {
    if (errno != EWOULDBLOCK) return errno;
    opened->refusal = FolderRefusal::kInUse;
    opened->holder = ReadHolder(fs, lock.get());
    return 0;
  }
  char text[24];
  const auto written = std::to_chars(text, text + sizeof text - 1, getpid());
  *written.ptr = '\n';
  if (fs.truncate(lock.get()) != 0 ||
      !WriteAll(fs, lock.get(), text, static_cast<std::size_t>(written.ptr + 1 - text))) {
    return errno;
  }
  opened->lock = std::move(lock);
  return 0;
}

}  // namespace

StateFolder OpenStateFolder(const char* path, const FileSystem& fs) {
  if (path == nullptr || *path == '\0') return Refused(FolderRefusal::kUnset);
  if (*path != '/') return Refused(FolderRefusal::kRelative);
  if (fs.make_folder(path, 0700) == 0) {
    SyncParent(path, fs);
  } else if (errno != EEXIST) {
    return Refused(FolderRefusal::kCannotCreate, errno);
  }
  // O_NOFOLLOW: a link in the last part is refused rather than followed, and
  // the checks below look at the folder this descriptor holds, not at a name
  // that could be swapped after them.
  FsFile fd(&fs, fs.open_folder(path, false));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Refused(WhyNotOpened(path, fs));
    return Refused(FolderRefusal::kCannotOpen, errno);
  }
  struct stat info {};
  if (fs.stat(fd.get(), &info) != 0) return Refused(FolderRefusal::kCannotOpen, errno);
  if (info.st_uid != geteuid()) return Refused(FolderRefusal::kOwnedByOther);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refused(FolderRefusal::kWritableByOthers);
  StateFolder folder;
  // Locked before anything in it is written or removed: a second daemon's
  // probe or load must not touch the first one's temporary files.
  if (const int error = TakeLock(fd.get(), fs, &folder); error != 0) {
    return Refused(FolderRefusal::kNotWritable, error);
  }
  if (folder.refusal == FolderRefusal::kInUse) return folder;
  if (const int error = ProbeWrite(fd.get(), fs); error != 0) {
    return Refused(FolderRefusal::kNotWritable, error);
  }
  folder.fd = std::move(fd);
  return folder;
}

std::string InMemoryLine(const char* path, const StateFolder& folder) {
  const std::string where = InMemoryWhere(path, folder);
  return where.empty() ? where : "Queue lives " + where;
}

std::string InMemoryWhere(const char* path, const StateFolder& folder) {
  const std::string shown = LogText(path);
  std::string why;
  switch (folder.refusal) {
    case FolderRefusal::kNone:
      return std::string();
    case FolderRefusal::kUnset:
      why = "no state folder is set (QX_ENV_STATE_DIR)";
      break;
    case FolderRefusal::kRelative:
      why = shown + " is no absolute path";
      break;
    case FolderRefusal::kCannotCreate:
      why = "cannot create " + shown + " (" + ErrorText(folder.error) + ")";
      break;
    case FolderRefusal::kLink:
      why = shown + " is a symbolic link";
      break;
    case FolderRefusal::kNotFolder:
      why = shown + " is not a folder";
      break;
    case FolderRefusal::kCannotOpen:
      why = "cannot open " + shown + " (" + ErrorText(folder.error) + ")";
      break;
    case FolderRefusal::kOwnedByOther:
      why = shown + " belongs to another user";
      break;
    case FolderRefusal::kWritableByOthers:
      why = shown + " is writable by other users";
      break;
    case FolderRefusal::kNotWritable:
      why = "cannot write in " + shown + " (" + ErrorText(folder.error) + ")";
      break;
    case FolderRefusal::kInUse:
      why = shown + " is used by another daemon (" +
            (folder.holder > 0 ? "pid " + std::to_string(folder.holder) : "pid not written yet") +
            ")";
      break;
  }
  return "in memory: " + why;
}

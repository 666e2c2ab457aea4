#include "queue/state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

FolderRefusal WhyNotOpened(const char* path) {
  struct stat info {};
  if (lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) return FolderRefusal::kLink;
  return FolderRefusal::kNotFolder;
}

int ProbeWrite(int folder) {
  unlinkat(folder, kProbeName, 0);
  FileDescriptor probe(
      openat(folder, kProbeName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (probe.get() < 0) return errno;
  unlinkat(folder, kProbeName, 0);
  return 0;
}

// glibc's strerror_r returns the text, the POSIX one (musl's) fills the buffer.
[[maybe_unused]] const char* PickErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* PickErrorText(const char* text, const char*) { return text; }

}  // namespace

std::string ErrorText(int error) {
  char buffer[128] = "";
  return PickErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

StateFolder OpenStateFolder(const char* path) {
  if (path == nullptr || *path == '\0') return Refused(FolderRefusal::kUnset);
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    return Refused(FolderRefusal::kCannotCreate, errno);
  }
  // O_NOFOLLOW: a link in the last part is refused rather than followed, and
  // the checks below look at the folder this descriptor holds, not at a name
  // that could be swapped after them.
  FileDescriptor fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Refused(WhyNotOpened(path));
    return Refused(FolderRefusal::kCannotOpen, errno);
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return Refused(FolderRefusal::kCannotOpen, errno);
  if (info.st_uid != geteuid()) return Refused(FolderRefusal::kOwnedByOther);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refused(FolderRefusal::kWritableByOthers);
  if (const int error = ProbeWrite(fd.get()); error != 0) {
    return Refused(FolderRefusal::kNotWritable, error);
  }
  StateFolder folder;
  folder.fd = std::move(fd);
  return folder;
}

std::string InMemoryLine(const char* path, const StateFolder& folder) {
  const std::string shown = LogText(path);
  std::string why;
  switch (folder.refusal) {
    case FolderRefusal::kNone:
      return std::string();
    case FolderRefusal::kUnset:
      why = "no state folder is set (QX_ENV_STATE_DIR)";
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
  }
  return "Queue lives in memory: " + why;
}

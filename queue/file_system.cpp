#include "queue/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Linux has closed the descriptor even when close() fails (EINTR included):
// never called twice.
int CloseOnce(int fd) { return close(fd); }

int ListFolder(int folder, void (*each)(void* context, const char* name), void* context) {
  // A descriptor of its own, not a dup(): a dup shares the read position, and
  // a second listing would start where the first ended. closedir closes it.
  const int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return -1;
  DIR* dir = fdopendir(listed);
  if (dir == nullptr) {
    const int error = errno;
    close(listed);
    errno = error;
    return -1;
  }
  errno = 0;
  while (const dirent* found = readdir(dir)) {
    const char* name = found->d_name;
    if (name[0] != '.' || (name[1] != '\0' && (name[1] != '.' || name[2] != '\0'))) {
      each(context, name);
    }
    errno = 0;
  }
  const int error = errno;
  closedir(dir);
  errno = error;
  return error == 0 ? 0 : -1;
}

}  // namespace

const FileSystem& PosixFileSystem() {
  static const FileSystem posix = {
      [](const char* path, mode_t mode) { return mkdir(path, mode); },
      [](const char* path, bool follow) {
        return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
      },
      [](const char* path, struct stat* info) { return lstat(path, info); },
      [](int folder, const char* name, int flags, mode_t mode) {
        return openat(folder, name, flags | O_CLOEXEC, mode);
      },
      [](int fd, struct stat* info) { return fstat(fd, info); },
      [](int fd, void* bytes, std::size_t size) { return read(fd, bytes, size); },
      [](int fd, const void* bytes, std::size_t size) { return write(fd, bytes, size); },
      [](int fd) { return fsync(fd); },
      CloseOnce,
      [](int folder, const char* from, const char* to) {
        return renameat(folder, from, folder, to);
      },
      [](int folder, const char* name) { return unlinkat(folder, name, 0); },
      [](int fd) { return flock(fd, LOCK_EX | LOCK_NB); },
      [](int fd) { return ftruncate(fd, 0); },
      ListFolder,
  };
  return posix;
}

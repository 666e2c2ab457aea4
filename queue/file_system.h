#pragma once
// The file operations the queue's store makes, as a table it is given: the
// daemon's table is POSIX; a test's keeps a model whose writes, renames and
// removals stay volatile until their fsync, and cuts the power between any
// two of them.
//
// Each returns what its POSIX call returns, with errno set on failure.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

struct FileSystem {
  int (*make_folder)(const char* path, mode_t mode);  // mkdir
  // open(O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); `follow` drops
  // O_NOFOLLOW, for the parent of the state folder.
  int (*open_folder)(const char* path, bool follow);
  int (*stat_path)(const char* path, struct stat* info);  // lstat
  int (*open_at)(int folder, const char* name, int flags, mode_t mode);
  int (*stat)(int fd, struct stat* info);  // fstat
  ssize_t (*read)(int fd, void* bytes, std::size_t size);
  ssize_t (*write)(int fd, const void* bytes, std::size_t size);
  int (*sync)(int fd);  // fsync, of a file or of a folder
  int (*close)(int fd);
  int (*rename_at)(int folder, const char* from, const char* to);
  int (*unlink_at)(int folder, const char* name);
  int (*lock)(int fd);      // flock(LOCK_EX | LOCK_NB)
  int (*truncate)(int fd);  // ftruncate to 0
  // Calls `each` with every name in the folder but "." and "..".
  int (*list)(int folder, void (*each)(void* context, const char* name), void* context);
};

const FileSystem& PosixFileSystem();

// One open descriptor of a FileSystem, closed through it on every way out.
class FsFile {
 public:
  FsFile() = default;
  FsFile(const FileSystem* fs, int fd) : fs_(fs), fd_(fd) {}
  ~FsFile() { Close(); }
  FsFile(FsFile&& other) noexcept : fs_(other.fs_), fd_(other.fd_) { other.fd_ = -1; }
  FsFile& operator=(FsFile&& other) noexcept {
    if (this != &other) {
      Close();
      fs_ = other.fs_;
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  FsFile(const FsFile&) = delete;
  FsFile& operator=(const FsFile&) = delete;
  int get() const { return fd_; }
  // Closes now and says whether the close succeeded (a network or FUSE file
  // system reports a deferred write error there).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || fs_->close(fd) == 0;
  }

 private:
  const FileSystem* fs_ = nullptr;
  int fd_ = -1;
};

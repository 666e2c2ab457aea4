#pragma once
// A model of the card under the queue's store, for crash tests: one state
// folder below one parent, files as bytes. What was not made durable stays
// volatile: a file's bytes until its fsync, the folder's names (a create, a
// rename, a removal) until the folder's fsync, the folder itself until its
// parent's. Every call counts as one step; a cut at step N makes step N and
// every later one fail with EIO, and Crash() gives what a reboot would find.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "queue/file_system.h"

class ModelFileSystem {
 public:
  // What a cut leaves of the bytes that were not fsynced: none of them, or
  // the first half (a card that wrote part of its cache). The names that
  // were not synced are lost with the first, kept with the second.
  enum class Cut { kDropped, kTorn };

  static constexpr const char* kParent = "/card";
  static constexpr const char* kFolder = "/card/state";

  // The table the store takes; one model at a time.
  const FileSystem& Table() {
    current_ = this;
    return kTable;
  }

  void CutAt(long step) { cut_at_ = step; }
  long steps() const { return steps_; }
  bool cut() const { return cut_at_ > 0 && steps_ >= cut_at_; }

  // The card as a reboot finds it; the model then goes on from there.
  void Crash(Cut how) {
    if (how == Cut::kDropped) {
      names_ = durable_names_;
      exists_ = durable_exists_;
    }
    if (!durable_exists_ && how == Cut::kDropped) names_.clear();
    for (auto& [inode, file] : files_) {
      if (file.data != file.durable) {
        file.data =
            how == Cut::kDropped ? file.durable : file.data.substr(0, (file.data.size() + 1) / 2);
      }
      file.durable = file.data;
    }
    durable_names_ = names_;
    durable_exists_ = exists_;
    open_.clear();
    locks_.clear();
    cut_at_ = 0;
    steps_ = 0;
  }

  // A file on the card before the test's life begins, durable, in the
  // folder (made when missing); no step.
  void Place(const std::string& name, const std::string& bytes) {
    exists_ = durable_exists_ = true;
    const int inode = next_inode_++;
    files_[inode] = {bytes, bytes};
    names_[name] = inode;
    durable_names_[name] = inode;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, inode] : names_) names.push_back(name);
    return names;
  }

 private:
  struct File {
    std::string data;
    std::string durable;
  };
  enum class Kind { kParent, kFolder, kFile };
  struct Open {
    Kind kind = Kind::kFile;
    int inode = 0;
    std::size_t at = 0;
  };

  static int Fail(int error) {
    errno = error;
    return -1;
  }
  // One step; true when the power is off.
  bool Step() {
    ++steps_;
    return cut();
  }
  Open* Find(int fd, Kind kind) {
    const auto found = open_.find(fd);
    return found != open_.end() && found->second.kind == kind ? &found->second : nullptr;
  }
  int Add(Open open) {
    open_[next_fd_] = open;
    return next_fd_++;
  }

  int MakeFolder(const char* path) {
    if (Step()) return Fail(EIO);
    if (std::strcmp(path, kFolder) != 0) return Fail(EACCES);
    if (exists_) return Fail(EEXIST);
    exists_ = true;
    return 0;
  }
  int OpenFolder(const char* path) {
    if (Step()) return Fail(EIO);
    if (std::strcmp(path, kParent) == 0) return Add({Kind::kParent});
    if (std::strcmp(path, kFolder) == 0 && exists_) return Add({Kind::kFolder});
    return Fail(ENOENT);
  }
  int StatPath(const char* path, struct stat* info) {
    if (Step()) return Fail(EIO);
    if (std::strcmp(path, kFolder) != 0 || !exists_) return Fail(ENOENT);
    *info = {};
    info->st_mode = S_IFDIR | 0700;
    return 0;
  }
  int OpenAt(int folder, const char* name, int flags) {
    if (Step()) return Fail(EIO);
    if (Find(folder, Kind::kFolder) == nullptr) return Fail(EBADF);
    const auto found = names_.find(name);
    if (found != names_.end()) {
      if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return Fail(EEXIST);
      return Add({Kind::kFile, found->second});
    }
    if ((flags & O_CREAT) == 0) return Fail(ENOENT);
    const int inode = next_inode_++;
    files_[inode] = {};
    names_[name] = inode;
    return Add({Kind::kFile, inode});
  }
  int Stat(int fd, struct stat* info) {
    if (Step()) return Fail(EIO);
    *info = {};
    info->st_uid = geteuid();
    if (Find(fd, Kind::kFolder) != nullptr) {
      info->st_mode = S_IFDIR | 0700;
      info->st_nlink = 2;
      return 0;
    }
    const Open* file = Find(fd, Kind::kFile);
    if (file == nullptr) return Fail(EBADF);
    info->st_mode = S_IFREG | 0600;
    info->st_nlink = 1;
    info->st_size = static_cast<off_t>(files_[file->inode].data.size());
    return 0;
  }
  ssize_t Read(int fd, void* bytes, std::size_t size) {
    if (Step()) return Fail(EIO);
    Open* file = Find(fd, Kind::kFile);
    if (file == nullptr) return Fail(EBADF);
    const std::string& data = files_[file->inode].data;
    const std::size_t got = file->at < data.size() ? std::min(size, data.size() - file->at) : 0;
    std::memcpy(bytes, data.data() + file->at, got);
    file->at += got;
    return static_cast<ssize_t>(got);
  }
  ssize_t Write(int fd, const void* bytes, std::size_t size) {
    if (Step()) return Fail(EIO);
    Open* file = Find(fd, Kind::kFile);
    if (file == nullptr) return Fail(EBADF);
    std::string& data = files_[file->inode].data;
    if (data.size() < file->at + size) data.resize(file->at + size);
    data.replace(file->at, size, static_cast<const char*>(bytes), size);
    file->at += size;
    return static_cast<ssize_t>(size);
  }
  int Sync(int fd) {
    if (Step()) return Fail(EIO);
    const auto found = open_.find(fd);
    if (found == open_.end()) return Fail(EBADF);
    switch (found->second.kind) {
      case Kind::kParent:
        durable_exists_ = exists_;
        break;
      case Kind::kFolder:
        durable_names_ = names_;
        break;
      case Kind::kFile:
        files_[found->second.inode].durable = files_[found->second.inode].data;
        break;
    }
    return 0;
  }
  int Close(int fd) {
    const bool off = Step();
    for (auto lock = locks_.begin(); lock != locks_.end();) {
      lock = lock->second == fd ? locks_.erase(lock) : std::next(lock);
    }
    open_.erase(fd);
    return off ? Fail(EIO) : 0;
  }
  int RenameAt(int folder, const char* from, const char* to) {
    if (Step()) return Fail(EIO);
    if (Find(folder, Kind::kFolder) == nullptr) return Fail(EBADF);
    const auto found = names_.find(from);
    if (found == names_.end()) return Fail(ENOENT);
    const int inode = found->second;
    names_.erase(found);
    names_[to] = inode;
    return 0;
  }
  int UnlinkAt(int folder, const char* name) {
    if (Step()) return Fail(EIO);
    if (Find(folder, Kind::kFolder) == nullptr) return Fail(EBADF);
    return names_.erase(name) == 1 ? 0 : Fail(ENOENT);
  }
  int Lock(int fd) {
    if (Step()) return Fail(EIO);
    const Open* file = Find(fd, Kind::kFile);
    if (file == nullptr) return Fail(EBADF);
    const auto held = locks_.find(file->inode);
    if (held != locks_.end() && held->second != fd) return Fail(EWOULDBLOCK);
    locks_[file->inode] = fd;
    return 0;
  }
  int Truncate(int fd) {
    if (Step()) return Fail(EIO);
    const Open* file = Find(fd, Kind::kFile);
    if (file == nullptr) return Fail(EBADF);
    files_[file->inode].data.clear();
    return 0;
  }
  int List(int folder, void (*each)(void*, const char*), void* context) {
    if (Step()) return Fail(EIO);
    if (Find(folder, Kind::kFolder) == nullptr) return Fail(EBADF);
    for (const std::string& name : Names()) each(context, name.c_str());
    return 0;
  }

  static inline ModelFileSystem* current_ = nullptr;
  static const FileSystem kTable;

  bool exists_ = false;
  bool durable_exists_ = false;
  std::map<std::string, int> names_;
  std::map<std::string, int> durable_names_;
  std::map<int, File> files_;
  std::map<int, Open> open_;
  std::map<int, int> locks_;  // inode -> the descriptor holding its lock
  int next_fd_ = 100;
  int next_inode_ = 1;
  long steps_ = 0;
  long cut_at_ = 0;
};

// Defined here, where the class is complete; its lambdas reach the model's
// private calls from within the class's scope.
inline const FileSystem ModelFileSystem::kTable = {
    [](const char* path, mode_t) { return current_->MakeFolder(path); },
    [](const char* path, bool) { return current_->OpenFolder(path); },
    [](const char* path, struct stat* info) { return current_->StatPath(path, info); },
    [](int folder, const char* name, int flags, mode_t) {
      return current_->OpenAt(folder, name, flags);
    },
    [](int fd, struct stat* info) { return current_->Stat(fd, info); },
    [](int fd, void* bytes, std::size_t size) { return current_->Read(fd, bytes, size); },
    [](int fd, const void* bytes, std::size_t size) { return current_->Write(fd, bytes, size); },
    [](int fd) { return current_->Sync(fd); },
    [](int fd) { return current_->Close(fd); },
    [](int folder, const char* from, const char* to) {
      return current_->RenameAt(folder, from, to);
    },
    [](int folder, const char* name) { return current_->UnlinkAt(folder, name); },
    [](int fd) { return current_->Lock(fd); },
    [](int fd) { return current_->Truncate(fd); },
    [](int folder, void (*each)(void*, const char*), void* context) {
      return current_->List(folder, each, context);
    },
};

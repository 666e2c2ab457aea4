#pragma once
// The folder that holds the queue's entries (the daemon's state folder, such
// as /var/lib/mediarelay). Every file in it is reached through the folder's
// descriptor, so no outside text ever names a path below it.
//
// The folder is refused unless it is the daemon user's own and nobody else
// can write in it: whoever can add, rename or swap a file there chooses what
// the daemon uploads and reports after its next start.
//
// One daemon per folder: the opener holds an flock on "mediarelay.lock" in it
// for as long as it keeps the folder open, and writes its pid there as
// decimal text and a newline, for whoever asks which daemon runs. Two
// daemons writing one folder would overwrite each other's entries.
#include <sys/types.h>

#include <string>

#include "queue/file_system.h"

inline constexpr const char* kLockFileName = "mediarelay.lock";

enum class FolderRefusal {
  kNone,
  kUnset,
  kRelative,  // a relative path would name another folder after a change of directory
  kCannotCreate,
  kLink,
  kNotFolder,
  kCannotOpen,
  kOwnedByOther,
  kWritableByOthers,
  kNotWritable,
  kInUse,  // another daemon holds its lock
};

struct StateFolder {
  FsFile fd;    // open when refusal is kNone
  FsFile lock;  // the lock file, locked, while fd is open
  FolderRefusal refusal = FolderRefusal::kNone;
  int error = 0;     // the errno behind kCannotCreate, kCannotOpen and kNotWritable
  pid_t holder = 0;  // kInUse: the pid the lock file names, 0 when unreadable
};

// Creates the last part of `path` (mode 0700, made durable in its parent)
// when it is missing, then opens, checks and locks it. A null or empty path
// is kUnset.
StateFolder OpenStateFolder(const char* path, const FileSystem& fs = PosixFileSystem());

// The one line a refused or unset folder gets: the queue then lives in memory.
std::string InMemoryLine(const char* path, const StateFolder& folder);
// The same without "Queue lives ", for the settings line: "in memory: <why>".
std::string InMemoryWhere(const char* path, const StateFolder& folder);

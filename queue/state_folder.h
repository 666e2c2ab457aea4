#pragma once
// The folder that holds the queue's entries (the daemon's state folder, such
// as /var/lib/mediarelay). Every file in it is reached through the folder's
// descriptor, so no outside text ever names a path below it.
//
// The folder is refused unless it is the daemon user's own and nobody else
// can write in it: whoever can add, rename or swap a file there chooses what
// the daemon uploads and reports after its next start.
#include <string>

#include "base/file_descriptor.h"

enum class FolderRefusal {
  kNone,
  kUnset,
  kCannotCreate,
  kLink,
  kNotFolder,
  kCannotOpen,
  kOwnedByOther,
  kWritableByOthers,
  kNotWritable,
};

struct StateFolder {
  FileDescriptor fd;  // open when refusal is kNone
  FolderRefusal refusal = FolderRefusal::kNone;
  int error = 0;  // the errno behind kCannotCreate, kCannotOpen and kNotWritable
};

// Creates the last part of `path` (mode 0700) when it is missing, then opens
// and checks it. A null or empty path is kUnset.
StateFolder OpenStateFolder(const char* path);

// The one line a refused or unset folder gets: the queue then lives in memory.
std::string InMemoryLine(const char* path, const StateFolder& folder);

// strerror's text, without its shared buffer.
std::string ErrorText(int error);

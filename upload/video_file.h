#pragma once
// The video file as the upload reads it: opened once below the SD card
// directory without following any symbolic link, its size taken at the
// start, and read through libcurl's read callback so that a file that
// changes under the transfer can never pass as a whole one.
#include <curl/curl.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>

#include "base/file_descriptor.h"
#include "core/clip_identity.h"

// What the file was when it was opened: the one it must still be when its
// last byte goes out.
struct VideoIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};  // ctime: a rewrite in place that set mtime back shows here
};

struct VideoFile {
  FileDescriptor fd;
  FileDescriptor folder;   // the directory that holds it, to look the name up again
  std::string leaf;        // its name in `folder`
  VideoIdentity identity;  // as opened
  curl_off_t size = 0;     // what the form announces: the size when it was opened
  curl_off_t sent = 0;     // bytes handed to the transfer so far
  bool cut_short = false;  // the file ended, or failed, before `size` bytes
  int read_error = 0;      // the errno of the read that failed; 0 when the file just ended
  bool changed = false;    // rewritten, resized or replaced before its last byte went out
};

enum class VideoOpen {
  kOpened,
  kUnreadable,   // missing, unreadable, or no regular file (a directory, a pipe)
  kRefusedPath,  // a symbolic link on the way, or a way out of the directory
};

// Whether openat2 is tried before the walk one component at a time; tests
// switch it off to exercise the walk that kernels without openat2 get.
extern bool gVideoOpenTryResolve;

// Opens `name` below `directory` for the upload, following no symbolic link
// below `directory`; subfolders that are real directories are fine. Anything
// but kOpened leaves nothing open: no size can be announced then.
VideoOpen OpenVideoFile(const char* directory, const char* name, VideoFile* video);

// The file's identity as opened, as a queue entry keeps it between
// attempts: its size and modification time.
ClipIdentity IdentityOf(const VideoFile& video);

// True while the name still leads to the file as it was opened, with its
// size and modification time unchanged.
bool VideoFileUnchanged(const VideoFile& video);

// The file part's content type: what libcurl gives a file part by the name's
// extension, which the store keeps with the object. A part read through a
// callback gets none from libcurl, so it is named here.
const char* FilePartContentType(const char* file_name);

// libcurl's read callback for the file part (curl_mime_data_cb): at most the
// announced size, never more; an end of file or a read error before it, or
// a file found changed when its last byte is due, aborts the transfer, so
// the form is never closed over a short or mixed file.
std::size_t ReadVideoFile(char* buffer, std::size_t size, std::size_t count, void* video);

// libcurl's seek callback for the file part, used when it rewinds the form.
int SeekVideoFile(void* video, curl_off_t offset, int origin);

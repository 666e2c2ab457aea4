#include "video_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

const char* FilePartContentType(const char* file_name) {
  // libcurl's own table for file parts; any other name is plain bytes.
  static const struct {
    const char* extension;
    const char* type;
  } kTypes[] = {
      {".gif", "image/gif"},        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".png", "image/png"},        {".svg", "image/svg+xml"},   {".txt", "text/plain"},
      {".htm", "text/html"},        {".html", "text/html"},      {".pdf", "application/pdf"},
      {".xml", "application/xml"},
  };
  const std::size_t length = std::strlen(file_name);
  for (const auto& entry : kTypes) {
    const std::size_t extension = std::strlen(entry.extension);
    if (length >= extension && strcasecmp(file_name + length - extension, entry.extension) == 0) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

bool OpenVideoFile(const char* path, VideoFile* video) {
  // Not blocking: opening a pipe for reading would wait for a writer that
  // never comes, and hold the upload worker with it.
  FileDescriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // A regular file it is: reads may block again, as on a network mount they
  // must rather than fail with EAGAIN.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  video->fd = std::move(fd);
  video->size = static_cast<curl_off_t>(info.st_size);
  video->sent = 0;
  video->cut_short = false;
  return true;
}

std::size_t ReadVideoFile(char* buffer, std::size_t size, std::size_t count, void* arg) {
  auto* video = static_cast<VideoFile*>(arg);
  // A file that has grown since it was opened is sent as it was then: the
  // form's length was announced from that size.
  const curl_off_t left = video->size - video->sent;
  const std::size_t want =
      static_cast<std::size_t>(std::min<curl_off_t>(left, static_cast<curl_off_t>(size * count)));
  if (want == 0) return 0;
  // Read straight from the file at the transfer's position, without a
  // buffer of our own that could hold bytes from before a change.
  ssize_t got;
  do {
    got = pread(video->fd.get(), buffer, want, static_cast<off_t>(video->sent));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // libcurl would take a 0 here as the end of the part and close the form
    // early, which a store that parses the form keeps as a short object.
    video->cut_short = true;
    return CURL_READFUNC_ABORT;
  }
  video->sent += static_cast<curl_off_t>(got);
  return static_cast<std::size_t>(got);
}

int SeekVideoFile(void* arg, curl_off_t offset, int origin) {
  auto* video = static_cast<VideoFile*>(arg);
  // The form is only ever rewound to a position counted from the start.
  if (origin != SEEK_SET || offset < 0 || offset > video->size) return CURL_SEEKFUNC_CANTSEEK;
  video->sent = offset;
  video->cut_short = false;
  return CURL_SEEKFUNC_OK;
}

#pragma once
// The video file as the upload reads it: opened once, its size taken at the
// start, and read through libcurl's read callback so that a file that
// changes under the transfer can never pass as a whole one.
#include <curl/curl.h>

#include <cstddef>

// Owns one open file descriptor; move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct VideoFile {
  FileDescriptor fd;
  curl_off_t size = 0;     // what the form announces: the size when it was opened
  curl_off_t sent = 0;     // bytes handed to the transfer so far
  bool cut_short = false;  // the file ended, or failed, before `size` bytes
};

// Opens `path` for the upload. False, with nothing open, when it cannot be
// opened or is no regular file (a directory, a pipe): no size can be
// announced for it then.
bool OpenVideoFile(const char* path, VideoFile* video);

// The file part's content type: what libcurl gives a file part by the name's
// extension, which the store keeps with the object. A part read through a
// callback gets none from libcurl, so it is named here.
const char* FilePartContentType(const char* file_name);

// libcurl's read callback for the file part (curl_mime_data_cb): at most the
// announced size, never more; an end of file or a read error before it
// aborts the transfer, so the form is never closed over a short file.
std::size_t ReadVideoFile(char* buffer, std::size_t size, std::size_t count, void* video);

// libcurl's seek callback for the file part, used when it rewinds the form.
int SeekVideoFile(void* video, curl_off_t offset, int origin);

#include "upload/video_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

const char* FilePartContentType(const char* file_name) {
  // libcurl's own table for file parts; any other name is plain bytes.
  static const struct {
    const char* extension;
    const char* type;
  } kTypes[] = {
      {".gif", "image/gif"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".png", "image/png"},       {".svg", "image/svg+xml"}, {".txt", "text/plain"},
      {".htm", "text/html"},       {".html", "text/html"},    {".pdf", "application/pdf"},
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

bool gVideoOpenTryResolve = true;

namespace {

// Opens the folder part of `name` (everything before the last "/") below
// `base`. openat2 refuses every symbolic link and every way out of `base` in
// one call where the kernel has it.
bool OpenBeneathWithResolve(int base, const std::string& folder, FileDescriptor* out,
                            VideoOpen* verdict) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long fd = syscall(SYS_openat2, base, folder.c_str(), &how, sizeof(how));
  if (fd >= 0) {
    *out = FileDescriptor(static_cast<int>(fd));
    *verdict = VideoOpen::kOpened;
    return true;
  }
  // Without openat2 (an older kernel, or a filter that forbids it), the
  // walk below does the same one component at a time.
  if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) return false;
  *verdict = errno == ELOOP || errno == EXDEV ? VideoOpen::kRefusedPath : VideoOpen::kUnreadable;
  return true;
#else
  (void)base;
  (void)folder;
  (void)out;
  (void)verdict;
  return false;
#endif
}

// Why opening `component` in `folder` without following a link failed.
VideoOpen JudgeOpenFailure(int folder, const char* component) {
  const int error = errno;
  struct stat info {};
  if (error == ELOOP ||
      (fstatat(folder, component, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))) {
    return VideoOpen::kRefusedPath;
  }
  return VideoOpen::kUnreadable;
}

// The same, one component at a time, none of them followed if it is a link.
VideoOpen WalkBeneath(FileDescriptor base, const std::string& folder, FileDescriptor* out) {
  FileDescriptor at = std::move(base);
  std::size_t from = 0;
  while (from <= folder.size()) {
    std::size_t slash = folder.find('/', from);
    if (slash == std::string::npos) slash = folder.size();
    const std::string component = folder.substr(from, slash - from);
    from = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return VideoOpen::kRefusedPath;
    FileDescriptor next(
        openat(at.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return JudgeOpenFailure(at.get(), component.c_str());
    at = std::move(next);
  }
  *out = std::move(at);
  return VideoOpen::kOpened;
}

VideoOpen OpenFolder(const char* directory, const std::string& folder, FileDescriptor* out) {
  // The SD card directory itself is the system's; what lies below it is
  // written by whoever can write there.
  FileDescriptor base(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.get() < 0) return VideoOpen::kUnreadable;
  // The RTOS may name a clip "/rvsub/clip.mp4": the path is the card's folder
  // followed by the name, so a leading slash is an empty part, no way out.
  // openat2 would take the rest as absolute and refuse it as an escape.
  const std::size_t first = folder.find_first_not_of('/');
  if (first == std::string::npos) {
    *out = std::move(base);
    return VideoOpen::kOpened;
  }
  const std::string below = folder.substr(first);
  VideoOpen verdict = VideoOpen::kUnreadable;
  if (gVideoOpenTryResolve && OpenBeneathWithResolve(base.get(), below, out, &verdict)) {
    return verdict;
  }
  return WalkBeneath(std::move(base), below, out);
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

VideoOpen OpenVideoFile(const char* directory, const char* name, VideoFile* video) {
  const std::string path(name);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  FileDescriptor parent;
  const VideoOpen reached = OpenFolder(directory, folder, &parent);
  if (reached != VideoOpen::kOpened) return reached;
  // Not blocking: opening a pipe for reading would wait for a writer that
  // never comes, and hold the upload worker with it.
  FileDescriptor fd(
      openat(parent.get(), leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return JudgeOpenFailure(parent.get(), leaf.c_str());
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return VideoOpen::kUnreadable;
  // A regular file it is: reads may block again, as on a network mount they
  // must rather than fail with EAGAIN.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return VideoOpen::kUnreadable;
  }
  video->fd = std::move(fd);
  video->folder = std::move(parent);
  video->leaf = leaf;
  video->identity.device = info.st_dev;
  video->identity.inode = info.st_ino;
  video->identity.modified = info.st_mtim;
  video->identity.changed = info.st_ctim;
  video->size = static_cast<curl_off_t>(info.st_size);
  video->sent = 0;
  video->cut_short = false;
  video->read_error = 0;
  video->changed = false;
  return VideoOpen::kOpened;
}

bool VideoFileUnchanged(const VideoFile& video) {
  struct stat open_file {};
  struct stat named {};
  if (fstat(video.fd.get(), &open_file) != 0 ||
      fstatat(video.folder.get(), video.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  // A rename over the name shows in the inode; a rewrite in place in the
  // modification time, and usually in the size.
  return static_cast<curl_off_t>(open_file.st_size) == video.size &&
         SameTime(open_file.st_mtim, video.identity.modified) &&
         SameTime(open_file.st_ctim, video.identity.changed) &&
         named.st_dev == video.identity.device && named.st_ino == video.identity.inode;
}

namespace {
std::int64_t Nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}
}  // namespace

ClipIdentity IdentityOf(const VideoFile& video) {
  ClipIdentity identity;
  identity.known = true;
  identity.size = static_cast<std::int64_t>(video.size);
  identity.modified_ns = Nanoseconds(video.identity.modified);
  return identity;
}

std::size_t ReadVideoFile(char* buffer, std::size_t size, std::size_t count, void* arg) {
  auto* video = static_cast<VideoFile*>(arg);
  // A file that has grown since it was opened is sent as it was then: the
  // form's length was announced from that size.
  const curl_off_t left = video->size - video->sent;
  const std::size_t want =
      static_cast<std::size_t>(std::min<curl_off_t>(left, static_cast<curl_off_t>(size * count)));
  // The part's end: only a file still as it was opened may close the form.
  if (want == 0) {
    if (VideoFileUnchanged(*video)) return 0;
    video->changed = true;
    return CURL_READFUNC_ABORT;
  }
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
    video->read_error = got < 0 ? errno : 0;
    return CURL_READFUNC_ABORT;
  }
  // The last byte is held back from a file that changed under the transfer:
  // what went out so far may be old bytes and new ones mixed.
  if (video->sent + got == video->size && !VideoFileUnchanged(*video)) {
    video->changed = true;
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
  video->read_error = 0;
  return CURL_SEEKFUNC_OK;
}

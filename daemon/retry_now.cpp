#include "daemon/retry_now.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file_descriptor.h"
#include "core/signals.h"

namespace {

// A decimal number and a newline, nothing else: a half-written or foreign
// file names no process.
pid_t ParsePid(const char* text, std::size_t length) {
  pid_t pid = 0;
  const char* end = text + length;
  const auto parsed = std::from_chars(text, end, pid);
  const bool whole = parsed.ec == std::errc() && parsed.ptr + 1 == end && *parsed.ptr == '\n';
  return whole ? pid : 0;
}

}  // namespace

pid_t RunningDaemonPid(const char* folder, char* why, std::size_t why_size) {
  char path[4096];
  if (std::snprintf(path, sizeof path, "%s/%s", folder, kDaemonLockName) >=
      static_cast<int>(sizeof path)) {
    std::snprintf(why, why_size, "the state folder's path is too long");
    return 0;
  }
  FileDescriptor lock(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (lock.get() < 0) {
    std::snprintf(why, why_size, "%s: %s", path, std::strerror(errno));
    return 0;
  }
  // The daemon's lock is exclusive: a shared one is refused only while the
  // daemon holds it (a reader of the queue holding a shared one does not
  // count). Taken, it is given back at once.
  if (flock(lock.get(), LOCK_SH | LOCK_NB) == 0) {
    (void)flock(lock.get(), LOCK_UN);
    std::snprintf(why, why_size, "no daemon holds %s (a stale file)", path);
    return 0;
  }
  if (errno != EWOULDBLOCK) {
    std::snprintf(why, why_size, "%s: %s", path, std::strerror(errno));
    return 0;
  }
  char text[24] = {};
  const ssize_t got = read(lock.get(), text, sizeof text - 1);
  const pid_t pid = got > 0 ? ParsePid(text, static_cast<std::size_t>(got)) : 0;
  if (pid <= 1) {
    std::snprintf(why, why_size, "%s names no process id", path);
    return 0;
  }
  return pid;
}

int SendRetryNow(const char* folder) {
  if (folder == nullptr) folder = std::getenv("QX_ENV_STATE_DIR");
  if (folder == nullptr || folder[0] == '\0') {
    std::fputs("No state folder: set QX_ENV_STATE_DIR or name the folder; nothing sent\n", stderr);
    return 1;
  }
  char why[4200];
  const pid_t pid = RunningDaemonPid(folder, why, sizeof why);
  if (pid == 0) {
    std::fprintf(stderr, "No running mediarelay for %s: %s; nothing sent\n", folder, why);
    return 1;
  }
  if (kill(pid, kRetryNowSignal) != 0) {
    std::fprintf(stderr, "Couldn't signal mediarelay %ld: %s\n", static_cast<long>(pid),
                 std::strerror(errno));
    return 1;
  }
  std::printf("Sent signal %d to mediarelay %ld (state folder %s): its waiting clips are due now\n",
              kRetryNowSignal, static_cast<long>(pid), folder);
  return 0;
}

// bench-measure: runs one command and records what it cost.
//
//   bench-measure RESULT_FILE COMMAND [ARGUMENT...]
//
// The command inherits standard input, output and error. When it ends,
// RESULT_FILE gets one line:
//   wall_s=<seconds> user_s=<seconds> sys_s=<seconds> maxrss_kib=<KiB> status=<exit status>
// from the kernel's own accounting of the child (wait4): CPU time in
// microseconds and the peak resident set, the same way for every program
// measured. A command killed by a signal gives status 128 + the signal.
// Exit status: the command's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double Seconds(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

int ExitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench-measure RESULT_FILE COMMAND [ARGUMENT...]\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child < 0) {
    std::perror("bench-measure: fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "bench-measure: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int wait_status = 0;
  rusage usage = {};
  while (wait4(child, &wait_status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("bench-measure: wait4");
      return 2;
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = ExitStatus(wait_status);
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("bench-measure: result file");
    return 2;
  }
  std::fprintf(out, "wall_s=%.6f user_s=%.6f sys_s=%.6f maxrss_kib=%ld status=%d\n", wall,
               Seconds(usage.ru_utime), Seconds(usage.ru_stime), usage.ru_maxrss, status);
  std::fclose(out);
  return status;
}

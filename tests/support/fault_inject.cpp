// Preloaded into the real daemon by end-to-end tests (LD_PRELOAD) to make the
// C library fail where no test can make the machine fail on demand:
//   MEDIARELAY_FAIL_FIRST_THREAD=1    the first pthread_create fails (EAGAIN)
//   MEDIARELAY_FAIL_MALLOC_ABOVE=N    malloc of more than N bytes returns null
//                                     (not in sanitizer builds: their runtime
//                                     owns malloc)
//   MEDIARELAY_FAIL_READ_OF=TEXT      pread of a file whose path contains TEXT
//                                     fails with EIO, as a failing card does
// Unset, every call goes through unchanged.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef FAULT_INJECT_MALLOC
extern "C" void* __libc_malloc(std::size_t size);
#endif

namespace {

std::atomic<bool> gThreadFailed{false};

bool FailThisThread() {
  const char* wanted = std::getenv("MEDIARELAY_FAIL_FIRST_THREAD");
  return wanted != nullptr && wanted[0] == '1' && !gThreadFailed.exchange(true);
}

#ifdef FAULT_INJECT_MALLOC
// Read once: getenv is no place to be while malloc is being served.
std::size_t MallocLimit() {
  static const std::size_t limit = [] {
    const char* text = std::getenv("MEDIARELAY_FAIL_MALLOC_ABOVE");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 0;
  }();
  return limit;
}
#endif

// Whether `fd` is a file whose path contains the wanted text.
bool FailReadsOf(int fd) {
  const char* wanted = std::getenv("MEDIARELAY_FAIL_READ_OF");
  if (wanted == nullptr || wanted[0] == '\0') return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  return std::strstr(path, wanted) != nullptr;
}

template <typename Offset>
ssize_t FailingPread(const char* symbol, int fd, void* buffer, size_t count, Offset offset) {
  if (FailReadsOf(fd)) {
    errno = EIO;
    return -1;
  }
  using Pread = ssize_t (*)(int, void*, size_t, Offset);
  const auto next = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, symbol));
  return next(fd, buffer, count, offset);
}

}  // namespace

extern "C" {

// With 64-bit file offsets on a 32-bit target the headers name pread64
// for pread, so only that one is there to replace.
#ifndef __USE_FILE_OFFSET64
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return FailingPread("pread", fd, buffer, count, offset);
}
#endif

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  return FailingPread("pread64", fd, buffer, count, offset);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (FailThisThread()) return EAGAIN;
  return next(thread, attr, start, arg);
}

#ifdef FAULT_INJECT_MALLOC
void* malloc(std::size_t size) {
  std::size_t limit = MallocLimit();
  if (limit != 0 && size > limit) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
#endif

}  // extern "C"

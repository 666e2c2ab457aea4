// Preloaded into the real daemon by end-to-end tests (LD_PRELOAD) to make the
// C library fail where no test can make the machine fail on demand:
//   MEDIARELAY_FAIL_FIRST_THREAD=1    the first pthread_create fails (EAGAIN)
//   MEDIARELAY_FAIL_MALLOC_ABOVE=N    malloc of more than N bytes returns null
//                                     (not in sanitizer builds: their runtime
//                                     owns malloc)
// Unset, every call goes through unchanged.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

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

}  // namespace

extern "C" {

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

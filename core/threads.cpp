#include "core/threads.h"

#include <limits.h>

#include <algorithm>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerStackFactor = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kSanitizerStackFactor = 2;
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif

// Owns an attribute object for the length of one pthread_create.
class ThreadAttributes {
 public:
  ThreadAttributes() { error_ = pthread_attr_init(&attr_); }
  ~ThreadAttributes() {
    if (error_ == 0) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  int error() const { return error_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  int error_;
};

}  // namespace

std::size_t StackBytesFor(const ThreadSetup& setup) {
  // Below the C library's minimum the attribute is refused (glibc's arm64
  // minimum is 128 KiB, for 64 KiB pages).
  return std::max<std::size_t>(setup.stack_bytes * kSanitizerStackFactor, PTHREAD_STACK_MIN);
}

int StartThread(const ThreadSetup& setup, void* (*entry)(void*), void* arg, pthread_t* thread) {
  ThreadAttributes attributes;
  if (attributes.error() != 0) return attributes.error();
  int error = pthread_attr_setstacksize(attributes.get(), StackBytesFor(setup));
  if (error != 0) return error;
  error = pthread_create(thread, attributes.get(), entry, arg);
  // The name is for the integrator's top -H and the stack measurement; a
  // thread without it works the same.
  if (error == 0) (void)pthread_setname_np(*thread, setup.name);
  return error;
}

#pragma once
// Clang's thread-safety analysis (-Wthread-safety) checks at compile time
// that guarded data is only reached with its lock held. The attributes are
// empty for other compilers; libstdc++'s std::mutex carries none, hence the
// small wrapper below.
#include <mutex>

#if defined(__clang__)
#define MR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MR_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) MR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) MR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) MR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

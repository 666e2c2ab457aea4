// Measures how much stack each thread of a process really uses. Preloaded
// (LD_PRELOAD) into the daemon by scripts/measure-stacks.sh; never linked
// into it.
//
// Every new thread gets a stack of our own, filled with a pattern before it
// starts; the main thread's stack is filled below the preload's constructor.
// At exit (after the program's own exit handlers, which run on its stacks
// too) the lowest byte that no longer holds the pattern marks each stack's
// peak. A thread that ends earlier is measured when it ends.
//
//   MEDIARELAY_STACK_REPORT_DIR  where <pid>.tsv goes: one line per thread,
//                                name, stack asked for, stack given, peak
//                                (bytes); unset: standard error
//   MEDIARELAY_STACK_PAINT_KIB   give each new thread at least this much, so
//                                that a thread beyond its size is measured
//                                instead of crashing (0 or unset: exactly
//                                what it asked for, guard page included)
//
// Only the detach state of a thread's attributes is carried over. Threads
// beyond the table's size start unmeasured. Native builds only (under qemu
// the preload would reach the emulator, not the daemon).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char kPaint = 0xA5;
constexpr int kMaxThreads = 256;
constexpr int kNameSize = 48;

struct PaintedStack {
  unsigned char* low = nullptr;  // lowest painted byte
  unsigned char* top = nullptr;  // one past the highest byte of the stack
  std::size_t asked = 0;
  std::size_t given = 0;
  char creator[16] = {};  // the creating thread's name, for threads with the default size
  bool default_size = false;
  void* (*start)(void*) = nullptr;
  void* arg = nullptr;
  std::atomic<pthread_t> handle{};
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};
  std::size_t peak = 0;  // set when the thread ended
  char name[kNameSize] = {};
};

PaintedStack gStacks[kMaxThreads + 1];  // the last one is the main thread's
std::atomic<int> gUsed{0};
PaintedStack& gMain = gStacks[kMaxThreads];

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::size_t RoundUpToPage(std::size_t bytes) {
  std::size_t page = PageSize();
  return (bytes + page - 1) / page * page;
}

std::size_t EnvKib(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) * 1024 : 0;
}

// The stack grows down: the peak reaches from the top to the lowest byte
// that is no longer paint.
std::size_t PeakOf(const PaintedStack& stack) {
  const unsigned char* byte = stack.low;
  while (byte < stack.top && *byte == kPaint) ++byte;
  return static_cast<std::size_t>(stack.top - byte);
}

void NameOf(const PaintedStack& stack, pthread_t thread, char* name) {
  char own[16] = {};
  if (pthread_getname_np(thread, own, sizeof own) != 0) std::strcpy(own, "?");
  if (stack.default_size) {
    std::snprintf(name, kNameSize, "default size, from %s", stack.creator);
  } else {
    std::snprintf(name, kNameSize, "%s", own);
  }
}

void* RunPainted(void* slot) {
  auto& stack = *static_cast<PaintedStack*>(slot);
  stack.handle.store(pthread_self());
  stack.running.store(true);
  void* result = stack.start(stack.arg);
  stack.peak = PeakOf(stack);
  NameOf(stack, pthread_self(), stack.name);
  stack.ended.store(true);
  return result;
}

// A fresh attribute object over our own painted memory, or false when the
// memory cannot be had (the thread then starts as asked, unmeasured).
bool PaintStack(const pthread_attr_t* asked_attr, PaintedStack& stack, pthread_attr_t* attr) {
  std::size_t asked = 0;
  int detach = PTHREAD_CREATE_JOINABLE;
  if (asked_attr != nullptr) {
    pthread_attr_getstacksize(asked_attr, &asked);
    pthread_attr_getdetachstate(asked_attr, &detach);
  } else {
    pthread_attr_t defaults;
    pthread_getattr_default_np(&defaults);
    pthread_attr_getstacksize(&defaults, &asked);
    pthread_attr_destroy(&defaults);
    stack.default_size = true;
    pthread_getname_np(pthread_self(), stack.creator, sizeof stack.creator);
  }
  std::size_t floor = EnvKib("MEDIARELAY_STACK_PAINT_KIB");
  std::size_t given = RoundUpToPage(floor == 0 ? asked : std::max(asked, floor));
  std::size_t guard = PageSize();
  void* memory = mmap(nullptr, given + guard, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return false;
  auto* base = static_cast<unsigned char*>(memory);
  mprotect(base, guard, PROT_NONE);  // an overflow faults as it would on the library's stack
  stack.low = base + guard;
  stack.top = stack.low + given;
  stack.asked = asked;
  stack.given = given;
  std::memset(stack.low, kPaint, given);
  pthread_attr_init(attr);
  pthread_attr_setdetachstate(attr, detach);
  pthread_attr_setstack(attr, stack.low, given);
  return true;
}

// Paints the main thread's stack from well below this frame down to near
// its limit; the pages come into being as they are written, as they would
// when the program grows its stack.
__attribute__((constructor)) void PaintMainStack() {
  rlimit limit = {};
  getrlimit(RLIMIT_STACK, &limit);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  auto* top = static_cast<unsigned char*>(low) + size;
  // At most 1 MiB under an unlimited or large limit: far more than main needs.
  const std::size_t reach =
      static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1024} * 1024));
  auto* here = static_cast<unsigned char*>(__builtin_frame_address(0));
  unsigned char* paint_low = top - reach + 4 * PageSize();
  unsigned char* paint_high = here - 16 * 1024;  // memset's own frame stays clear of it
  if (paint_low >= paint_high) return;
  std::memset(paint_low, kPaint, static_cast<std::size_t>(paint_high - paint_low));
  gMain.low = paint_low;
  gMain.top = top;
  gMain.asked = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, SIZE_MAX));
  gMain.given = static_cast<std::size_t>(top - paint_low);
  std::strcpy(gMain.name, "main");
}

void Report(int fd, const char* name, const PaintedStack& stack, std::size_t peak) {
  dprintf(fd, "%s\t%zu\t%zu\t%zu\n", name, stack.asked, stack.given, peak);
}

__attribute__((destructor)) void ReportStacks() {
  int fd = STDERR_FILENO;
  char path[512];
  const char* dir = std::getenv("MEDIARELAY_STACK_REPORT_DIR");
  if (dir != nullptr) {
    std::snprintf(path, sizeof path, "%s/%d.tsv", dir, static_cast<int>(getpid()));
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
  }
  if (gMain.low != nullptr) Report(fd, gMain.name, gMain, PeakOf(gMain));
  int used = std::min(gUsed.load(), kMaxThreads);
  for (int i = 0; i < used; ++i) {
    PaintedStack& stack = gStacks[i];
    if (stack.ended.load()) {
      Report(fd, stack.name, stack, stack.peak);
    } else if (stack.running.load()) {
      char name[kNameSize];
      NameOf(stack, stack.handle.load(), name);
      Report(fd, name, stack, PeakOf(stack));
    }
  }
  if (fd != STDERR_FILENO) close(fd);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int index = gUsed.fetch_add(1);
  if (index >= kMaxThreads) return next(thread, attr, start, arg);
  PaintedStack& stack = gStacks[index];
  pthread_attr_t painted;
  if (!PaintStack(attr, stack, &painted)) return next(thread, attr, start, arg);
  stack.start = start;
  stack.arg = arg;
  int error = next(thread, &painted, RunPainted, &stack);
  pthread_attr_destroy(&painted);
  return error;
}

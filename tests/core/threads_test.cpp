// Each thread gets the stack and the name it is declared with: a name the
// kernel refuses or a size the C library refuses would pass unnoticed.
#include "core/threads.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Seen {
  pthread_barrier_t named;  // passed once StartThread has returned, so the name is set
  std::size_t stack_bytes = 0;
  char name[16] = {};
};

void* LookAtOwnThread(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  pthread_barrier_wait(&seen->named);
  pthread_getname_np(pthread_self(), seen->name, sizeof seen->name);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen->stack_bytes);
    pthread_attr_destroy(&attr);
  }
  return nullptr;
}

TEST(StartThread, EveryThreadRunsWithItsOwnStackAndName) {
  for (const ThreadSetup* setup : kEveryThread) {
    SCOPED_TRACE(setup->name);
    Seen seen;
    pthread_barrier_init(&seen.named, nullptr, 2);
    pthread_t thread;
    ASSERT_EQ(StartThread(*setup, LookAtOwnThread, &seen, &thread), 0);
    pthread_barrier_wait(&seen.named);
    pthread_join(thread, nullptr);
    pthread_barrier_destroy(&seen.named);
    EXPECT_GE(seen.stack_bytes, StackBytesFor(*setup));
    EXPECT_EQ(std::string(seen.name), setup->name);
  }
}

}  // namespace

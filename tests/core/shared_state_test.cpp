/*
 * Exercises the process-wide gState and its helpers: command slots that hold one code until it is
 * taken, a node counter shared between threads, zeroed records and bounded environment reads. The
 * tests share gState, so slot tests leave their slot empty and the counter test resets before it
 * counts.
 */
#include "core/shared_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

TEST(CommandSlot, TakeEmptiesTheSlotAndTheLastPostWins) {
  gState.PostCommand(SLOT_MESSAGE, 0x10000002);
  gState.PostCommand(SLOT_MESSAGE, 0x10000003);
  EXPECT_EQ(gState.TakeCommand(SLOT_MESSAGE), 0x10000003u);
  EXPECT_EQ(gState.TakeCommand(SLOT_MESSAGE), 0u);
}

TEST(CommandSlot, NoCodeIsLostBetweenReadAndClear) {
  // A producer posts a stream of distinct codes while a consumer takes them:
  // every taken code is one that was posted, and the last post is never lost.
  constexpr uint32_t kCodes = 20000;
  std::vector<uint32_t> taken;
  std::thread producer([] {
    // Codes start at 1 because a take returns 0 for an empty slot.
    for (uint32_t code = 1; code <= kCodes; ++code) gState.PostCommand(SLOT_UPLOAD, code);
  });
  uint32_t last = 0;
  while (last != kCodes) {
    uint32_t code = gState.TakeCommand(SLOT_UPLOAD);
    if (code == 0) continue;
    // A later post may overwrite an earlier one, so gaps are fine, but a repeated or older code is
    // not.
    EXPECT_GT(code, last);
    last = code;
  }
  producer.join();
  EXPECT_EQ(gState.TakeCommand(SLOT_UPLOAD), 0u);
}

TEST(NodeCounter, StartsAtOneAfterResetAndNeverRepeatsAcrossThreads) {
  gState.Reset();
  EXPECT_EQ(gState.NextNodeNumber(), 1);
  EXPECT_EQ(gState.NextNodeNumber(), 2);
  // Start from 1 again, or the final maximum would include the two numbers drawn above.
  gState.Reset();
  std::vector<int32_t> first(5000), second(5000);
  std::thread a([&] {
    for (auto& n : first) n = gState.NextNodeNumber();
  });
  std::thread b([&] {
    for (auto& n : second) n = gState.NextNodeNumber();
  });
  a.join();
  b.join();
  first.insert(first.end(), second.begin(), second.end());
  std::sort(first.begin(), first.end());
  EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end());
  // 10000 distinct numbers counted from 1 with a maximum of 10000 leave no gap.
  EXPECT_EQ(first.back(), 10000);
}

TEST(SharedState, StartsZero) {
  NodeRecord fresh;
  EXPECT_TRUE(fresh.trip_id.empty());
  EXPECT_TRUE(fresh.mode.empty());
  RequestResult result;
  EXPECT_EQ(result.http_code, 0);
  EXPECT_EQ(result.status, RESULT_OK);
  EXPECT_TRUE(result.message.empty());
}

TEST(Environment, ReadEnvironmentCopiesAndCuts) {
  setenv("MEDIARELAY_TEST_VALUE", "abcdef", 1);
  char value[4];
  // Four bytes hold "abc" and the NUL; a cut value still returns true.
  EXPECT_TRUE(ReadEnvironment("MEDIARELAY_TEST_VALUE", value, sizeof value));
  EXPECT_STREQ(value, "abc");
  unsetenv("MEDIARELAY_TEST_VALUE");
  EXPECT_FALSE(ReadEnvironment("MEDIARELAY_TEST_VALUE", value, sizeof value));
}

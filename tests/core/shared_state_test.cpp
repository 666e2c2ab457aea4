#include "core/shared_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "rtos/messages.h"

std::vector<uint32_t> TakeAll(CommandSlot slot) {
  std::vector<uint32_t> taken;
  while (const uint32_t code = gState.TakeCommand(slot)) taken.push_back(code);
  return taken;
}

// Codes posted while the worker is busy come out in arrival order; a
// request asked again while it waits is served once, and every
// acknowledgement stays a frame of its own.
TEST(CommandSlot, MessageCodesComeInArrivalOrderAndNoneIsLost) {
  constexpr uint32_t kLogin = MSG_USER_LOGIN, kInit = MSG_TRIP_INIT, kNode = MSG_CREATE_TRIP_NODE,
                     kAck = MSG_ACKNOWLEDGE;
  struct Case {
    std::vector<uint32_t> posted;
    std::vector<uint32_t> taken;
  };
  const Case cases[] = {
      {{kInit, kNode}, {kInit, kNode}},
      {{kNode, kAck}, {kNode, kAck}},
      {{kLogin, 21}, {kLogin, 21}},
      {{kNode, kNode}, {kNode}},
      {{kAck, kAck}, {kAck, kAck}},
      {{kInit, kAck, kNode, kAck, kAck, kInit, kNode, 21, 21},
       {kInit, kAck, kNode, kAck, kAck, 21}},
      {{0, kLogin, 0}, {kLogin}},
  };
  gState.Reset();
  for (const Case& c : cases) {
    for (uint32_t code : c.posted) gState.PostCommand(SLOT_MESSAGE, code);
    EXPECT_EQ(TakeAll(SLOT_MESSAGE), c.taken);
  }
  // A code served is new again when it comes back.
  gState.PostCommand(SLOT_MESSAGE, kNode);
  EXPECT_EQ(gState.TakeCommand(SLOT_MESSAGE), kNode);
  gState.PostCommand(SLOT_MESSAGE, kNode);
  EXPECT_EQ(TakeAll(SLOT_MESSAGE), std::vector<uint32_t>{kNode});
}

TEST(CommandSlot, NoAcknowledgementIsLostWhileTheWorkerTakes) {
  // The event thread posts acknowledgements and a request between them while
  // the worker takes: every acknowledgement comes out, each request once per
  // time it was posted after its last take.
  gState.Reset();
  constexpr uint32_t kAcks = 20000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (uint32_t i = 0; i < kAcks; ++i) {
      gState.PostCommand(SLOT_MESSAGE, MSG_ACKNOWLEDGE);
      if (i % 100 == 0) gState.PostCommand(SLOT_MESSAGE, MSG_TRIP_INIT);
    }
    done = true;
  });
  uint32_t acks = 0, inits = 0;
  for (;;) {
    const bool finished = done.load();
    const uint32_t code = gState.TakeCommand(SLOT_MESSAGE);
    if (code == MSG_ACKNOWLEDGE) ++acks;
    if (code == MSG_TRIP_INIT) ++inits;
    if (code == 0 && finished) break;
  }
  producer.join();
  EXPECT_EQ(acks, kAcks);
  EXPECT_GE(inits, 1u);
  EXPECT_LE(inits, kAcks / 100);
}

// The parking request carries the event node as its event 22 left it, not
// as later events change it; asked again before it was taken, it is served
// once with the later values.
TEST(CommandSlot, ParkingCarriesTheValuesOfItsOwnEvent) {
  gState.Reset();
  const auto place = [](const char* latitude) {
    gState.EditNode(SHARED_EVENT_NODE, [&](NodeRecord& node) { node.latitude.Set(latitude); });
  };
  place("48.85");
  gState.PostCommand(SLOT_UPLOAD, MSG_PARKING_MODE);
  place("52.52");  // an event 12 for another clip
  EXPECT_EQ(gState.TakeCommand(SLOT_UPLOAD), uint32_t{MSG_PARKING_MODE});
  place("40.71");
  EXPECT_EQ(gState.TakenParkingEvent().latitude, "48.85");
  EXPECT_EQ(gState.TakeCommand(SLOT_UPLOAD), 0u);

  gState.PostCommand(SLOT_UPLOAD, MSG_PARKING_MODE);  // 40.71
  place("35.68");
  gState.PostCommand(SLOT_UPLOAD, MSG_PARKING_MODE);
  EXPECT_EQ(TakeAll(SLOT_UPLOAD), std::vector<uint32_t>{MSG_PARKING_MODE});
  EXPECT_EQ(gState.TakenParkingEvent().latitude, "35.68");

  // Only the parking request lives in this slot.
  gState.PostCommand(SLOT_UPLOAD, MSG_ACKNOWLEDGE);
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

// A value is taken whole or not at all: one that would be cut at the
// buffer is never handed out as its prefix.
TEST(Environment, ReadEnvironmentTakesTheWholeValueOrNone) {
  struct Case {
    const char* set;  // null: unset
    EnvValue read;
    const char* value;
  };
  const Case cases[] = {
      {"abc", EnvValue::kSet, "abc"},   {"", EnvValue::kSet, ""},
      {"abcd", EnvValue::kTooLong, ""}, {"abcdef", EnvValue::kTooLong, ""},
      {nullptr, EnvValue::kUnset, ""},
  };
  for (const Case& c : cases) {
    if (c.set != nullptr) {
      setenv("MEDIARELAY_TEST_VALUE", c.set, 1);
    } else {
      unsetenv("MEDIARELAY_TEST_VALUE");
    }
    char value[4] = {'x', 'x', 'x', '\0'};
    EXPECT_EQ(ReadEnvironment("MEDIARELAY_TEST_VALUE", value, sizeof value), c.read) << c.set;
    EXPECT_STREQ(value, c.value) << c.set;
  }
  unsetenv("MEDIARELAY_TEST_VALUE");
}

// The watchdog's verdict: which thread, if any, has gone silent at a time.
#include "core/heartbeat.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace {

// Heartbeat state is shared across the tests, so each one sets all three threads before judging
// them. The event link needs no further beats after this call.
void BeatAll() {
  Heartbeat(kBeatMessageWorker);
  Heartbeat(kBeatUploadWorker);
  HeartbeatAliveUntilStopped(kBeatEventLink);
}

TEST(Heartbeat, ThreadsThatHaveNotBegunAreNotAlive) {
  HeartbeatStop(kBeatMessageWorker);
  HeartbeatStop(kBeatUploadWorker);
  HeartbeatStop(kBeatEventLink);
  // With several threads silent, the message worker is reported ahead of the others.
  EXPECT_EQ(FirstSilentThread(MonotonicMs()), kBeatMessageWorker);
  Heartbeat(kBeatMessageWorker);
  Heartbeat(kBeatUploadWorker);
  EXPECT_EQ(FirstSilentThread(MonotonicMs()), kBeatEventLink);
}

TEST(Heartbeat, AWorkerIsAliveUpToItsBoundAndSilentAfter) {
  BeatAll();
  int64_t beat = MonotonicMs();
  EXPECT_EQ(FirstSilentThread(beat + kBeatBoundMs - 1000), kBeatThreadCount);
  EXPECT_EQ(FirstSilentThread(MonotonicMs() + kBeatBoundMs + 1), kBeatMessageWorker);
  // The message worker sleeps with nothing to do, the upload worker is in a step.
  HeartbeatIdle(kBeatMessageWorker);
  EXPECT_EQ(FirstSilentThread(beat + kBeatBoundMs + 1000), kBeatUploadWorker);
}

// A worker asleep with nothing to do is alive however long it sleeps; its
// beat on waking brings the bound back, so one stuck in the step after goes
// silent.
TEST(Heartbeat, AnIdleWorkerIsAliveUntilItWakes) {
  BeatAll();
  const int64_t day = 24 * 3600 * 1000LL;
  HeartbeatIdle(kBeatUploadWorker);
  HeartbeatIdle(kBeatMessageWorker);
  int64_t beat = MonotonicMs();
  EXPECT_EQ(FirstSilentThread(beat + day), kBeatThreadCount);
  Heartbeat(kBeatMessageWorker);  // woke, then stuck
  EXPECT_EQ(FirstSilentThread(MonotonicMs() + kBeatBoundMs + 1000), kBeatMessageWorker);
  Heartbeat(kBeatUploadWorker);
  HeartbeatIdle(kBeatMessageWorker);
  EXPECT_EQ(FirstSilentThread(MonotonicMs() + kBeatBoundMs + 1000), kBeatUploadWorker);
}

TEST(Heartbeat, TheEventLinkIsAliveUntilItEnds) {
  BeatAll();
  int64_t far = MonotonicMs() + 365 * 24 * 3600 * 1000LL;
  HeartbeatIdle(kBeatMessageWorker);
  HeartbeatIdle(kBeatUploadWorker);
  EXPECT_EQ(FirstSilentThread(far), kBeatThreadCount);
  HeartbeatStop(kBeatEventLink);
  EXPECT_EQ(FirstSilentThread(MonotonicMs()), kBeatEventLink);
}

}  // namespace

// The watchdog's verdict: which thread, if any, has gone silent at a time.
#include "core/heartbeat.h"

#include <gtest/gtest.h>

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
  // Read after the beats, so it is no earlier than they are. The one-second margins absorb time
  // passing between the calls.
  int64_t beat = MonotonicMs();
  EXPECT_EQ(FirstSilentThread(beat + kBeatBoundMs - 1000), kBeatThreadCount);
  EXPECT_EQ(FirstSilentThread(MonotonicMs() + kBeatBoundMs + 1), kBeatMessageWorker);
  // The message worker beats again later, the upload worker does not.
  Heartbeat(kBeatMessageWorker, 10000);
  // The 10000 ms pause carries the message worker past this moment, leaving the upload worker as
  // the first silent thread.
  EXPECT_EQ(FirstSilentThread(beat + kBeatBoundMs + 1000), kBeatUploadWorker);
}

TEST(Heartbeat, ADeclaredPauseExtendsOnlyThatPass) {
  BeatAll();
  const int64_t day = 24 * 3600 * 1000LL;
  Heartbeat(kBeatUploadWorker, day);
  Heartbeat(kBeatMessageWorker, day);
  int64_t beat = MonotonicMs();
  EXPECT_EQ(FirstSilentThread(beat + day + kBeatBoundMs - 1000), kBeatThreadCount);
  // Silence starts only after the pause plus the usual bound, here one day plus kBeatBoundMs.
  EXPECT_EQ(FirstSilentThread(beat + day + kBeatBoundMs + 1000), kBeatMessageWorker);
  // The next beat without a pause brings the bound back.
  Heartbeat(kBeatMessageWorker);
  Heartbeat(kBeatUploadWorker);
  EXPECT_EQ(FirstSilentThread(MonotonicMs() + kBeatBoundMs + 1000), kBeatMessageWorker);
}

TEST(Heartbeat, TheEventLinkIsAliveUntilItEnds) {
  BeatAll();
  int64_t far = MonotonicMs() + 365 * 24 * 3600 * 1000LL;
  // Passing far as a pause puts both workers' limits beyond that time, so only the event link can
  // decide the result.
  Heartbeat(kBeatMessageWorker, far);
  Heartbeat(kBeatUploadWorker, far);
  EXPECT_EQ(FirstSilentThread(far), kBeatThreadCount);
  HeartbeatStop(kBeatEventLink);
  EXPECT_EQ(FirstSilentThread(MonotonicMs()), kBeatEventLink);
}

}  // namespace

/*
 * Keeps one atomic deadline per thread: a beat moves it forward, idling or an unbounded wait
 * pushes it to INT64_MAX, and stopping zeroes it. Each watchdog tick compares the deadlines with
 * the monotonic clock and pings the manager only when none has passed. The event link's state
 * travels apart from these: its setter stores it before waking the supervisor, which compares it
 * with the state last told.
 */
#include "core/heartbeat.h"

#include <atomic>
#include <climits>
#include <cstdio>

#include "core/clock.h"
#include "core/service_notify.h"
#include "core/signals.h"

namespace {

// Per thread, the monotonic time by which it must beat again; 0 before its
// first beat and after it ended.
std::atomic<int64_t> gBeatDeadlineMs[kBeatThreadCount] = {};
std::atomic<EventLinkState> gEventLinkState{kEventLinkStarting};

}  // namespace

void SetEventLinkState(EventLinkState state) {
  gEventLinkState.store(state);
  WakeSupervisor();
}

EventLinkState TellEventLinkChange(EventLinkState told) {
  const EventLinkState now = gEventLinkState.load();
  if (now == told) return told;
  if (now == kEventLinkWaiting) {
    (void)ServiceNotify("STATUS=waiting for the RTOS event link");
  } else if (now == kEventLinkUp && told == kEventLinkWaiting) {
    (void)ServiceNotify("STATUS=the RTOS event link is up");
  } else if (now == kEventLinkEnded) {
    (void)ServiceNotify("STATUS=the RTOS event link has ended");
  }
  // Returned even when no line was sent: starting to up is silent, yet the next call must compare
  // against up.
  return now;
}

void WatchdogTick(HeartbeatThread* reported) {
  const HeartbeatThread silent = FirstSilentThread(MonotonicMs());
  if (silent == kBeatThreadCount) (void)ServiceNotify("WATCHDOG=1");
  // Names a silent thread once, not at every tick; a tick with all alive resets `reported`, so a
  // later silence is named again.
  if (silent != *reported && silent != kBeatThreadCount) {
    char line[96];
    std::snprintf(line, sizeof line, "STATUS=%s is not alive; watchdog pings stopped",
                  HeartbeatThreadName(silent));
    (void)ServiceNotify(line);
  }
  *reported = silent;
}

namespace {

// The thread that the calling thread last beat as: one code path (a cloud
// exchange) serves both workers.
thread_local HeartbeatThread tBeatsAs = kBeatThreadCount;

}  // namespace

void Heartbeat(HeartbeatThread thread) {
  tBeatsAs = thread;
  gBeatDeadlineMs[thread].store(MonotonicMs() + kBeatBoundMs);
}

void HeartbeatIdle(HeartbeatThread thread) { gBeatDeadlineMs[thread].store(INT64_MAX); }

void HeartbeatAgain() {
  // The initial kBeatThreadCount must not reach Heartbeat: it would index past the deadline array.
  if (tBeatsAs == kBeatMessageWorker || tBeatsAs == kBeatUploadWorker) Heartbeat(tBeatsAs);
}

void HeartbeatAliveUntilStopped(HeartbeatThread thread) {
  gBeatDeadlineMs[thread].store(INT64_MAX);
}

void HeartbeatStop(HeartbeatThread thread) { gBeatDeadlineMs[thread].store(0); }

HeartbeatThread FirstSilentThread(int64_t now_ms) {
  for (int i = 0; i < kBeatThreadCount; ++i) {
    int64_t deadline = gBeatDeadlineMs[i].load();
    // A beat at 1000 sets the deadline 151000: alive at 151000, silent from 151001.
    if (deadline == 0 || deadline < now_ms) return static_cast<HeartbeatThread>(i);
  }
  return kBeatThreadCount;
}

const char* HeartbeatThreadName(HeartbeatThread thread) {
  switch (thread) {
    case kBeatMessageWorker:
      return "the message worker";
    case kBeatUploadWorker:
      return "the upload worker";
    case kBeatEventLink:
      return "the RTOS event link";
    case kBeatThreadCount:
      break;
  }
  return "every thread";
}

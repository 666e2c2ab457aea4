#pragma once
// Liveness of the daemon's threads, for a service manager's watchdog: each
// worker loop beats once per pass, the event thread counts as alive while it
// is in the notifier's event processing, and the watchdog pings go out only
// while every one of them is alive.
#include <cstdint>

enum HeartbeatThread : int {
  kBeatMessageWorker,
  kBeatUploadWorker,
  kBeatEventLink,
  kBeatThreadCount,
};

// The longest time a worker may go without a beat while it works. Every
// JSON exchange beats as it starts (HeartbeatAgain), the file transfer's
// progress callback beats about once a second, and a worker with nothing to
// do says so before it sleeps (HeartbeatIdle): the longest legitimate gap is
// one exchange of at most 30 s, after a wait for the other worker's login of
// at most as long (cloud/relogin.h). The bound leaves a wide margin over that.
constexpr int64_t kBeatBoundMs = 150 * 1000;

// The thread is alive now and beats again within kBeatBoundMs.
void Heartbeat(HeartbeatThread thread);
// The worker sleeps in its wait with nothing to do, however long: it counts
// as alive until its next beat, which it gives as it wakes. A worker stuck
// in a step gave no such beat and goes silent after kBeatBoundMs.
void HeartbeatIdle(HeartbeatThread thread);
// Beats again for the worker whose loop last beat on the calling thread;
// nothing on any other thread (a unit test, the event thread).
void HeartbeatAgain();
// The thread waits in a call with no bound of its own and counts as alive
// until HeartbeatStop (the event thread inside the notifier).
void HeartbeatAliveUntilStopped(HeartbeatThread thread);
// The thread has ended: it never counts as alive again unless it beats.
void HeartbeatStop(HeartbeatThread thread);

// The first thread that is not alive at `now_ms`, or kBeatThreadCount when
// all are. A thread that has not begun yet counts as not alive.
HeartbeatThread FirstSilentThread(int64_t now_ms);
const char* HeartbeatThreadName(HeartbeatThread thread);

// The event link as the event thread last set it. Each change wakes the
// supervisor (main), which tells the manager in STATUS at once when the
// daemon waits for the RTOS, when a waited-for link came up and when the
// link ended.
enum EventLinkState : int {
  kEventLinkStarting,
  kEventLinkWaiting,
  kEventLinkUp,
  kEventLinkEnded,
};
void SetEventLinkState(EventLinkState state);
// Says the change since `told` that the manager should show; returns the
// state now told.
EventLinkState TellEventLinkChange(EventLinkState told);

// One watchdog tick, at the manager's interval: WATCHDOG=1 while every
// thread is alive, and the STATUS naming the one that is not when that
// changes. `reported` keeps the thread last named between ticks
// (kBeatThreadCount: none).
void WatchdogTick(HeartbeatThread* reported);

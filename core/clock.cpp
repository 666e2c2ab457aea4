/*
 * Sleeps and reads time in milliseconds through POSIX calls; an interrupted sleep resumes with the
 * remainder nanosleep wrote back.
 */
#include "core/clock.h"

#include <time.h>

void SleepMs(int64_t ms) {
  timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

int64_t MonotonicMs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

#pragma once
// The monotonic clock, which no setting of the wall clock moves: what the
// daemon's waits, pauses and bounds are measured on.
#include <cstdint>

// Milliseconds on the monotonic clock.
int64_t MonotonicMs();

// Sleeps `ms` milliseconds on the monotonic clock, signals or not.
void SleepMs(int64_t ms);

#pragma once
// Wakes a worker the moment work arrives: the event thread notifies, the
// worker waits for a notification newer than the last one it saw, or for a
// time it chose (its next due retry, a look at a clock known to be wrong),
// and with nothing to wait for, for the notification alone. Taking the generation
// before looking for work and waiting on it loses no notification that
// comes in between.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class WorkSignal {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

  uint64_t Generation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
  }

  // Returns at a notification after `seen`, and at nothing else.
  void Wait(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return generation_ != seen; });
  }

  // Returns at a notification after `seen`, or after `timeout_ms`.
  void WaitFor(uint64_t seen, int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                      [&] { return generation_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
};

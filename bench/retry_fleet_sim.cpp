// A fleet through a cloud outage: 10,000 cameras whose uploads fail when
// the cloud goes down, each retrying by the upload worker's own pause
// function (RetryPauseAfter) until the cloud is back after one hour. Prints
// the peak requests per second during the outage (after the first retry,
// which one fixed pause puts together by either draw) and in the 15
// minutes after its end, when every waiting camera comes back, for the pause drawn
// from the whole range below it (the daemon's) and, beside it, for the
// former draw of at most a tenth below.
//
// Each attempt is counted as one request: during the outage an attempt
// ends at its first request. A camera stops once an attempt falls after
// the outage's end. No clock is read; the figures depend on the seed alone.
//
//   retry-fleet-sim [cameras] [outage seconds] [retry pause seconds]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "workers/upload_worker.h"

namespace {

// The draw the daemon used before: the doubled pause, less up to a tenth.
int64_t TenthBelow(int32_t failures, int64_t base_s, uint32_t random) {
  if (failures <= 1) return base_s;
  const int64_t cap = base_s > kLongestDoubledPauseSeconds ? base_s : kLongestDoubledPauseSeconds;
  int64_t pause = base_s > 0 ? base_s : 1;
  for (int32_t i = 1; i < failures && pause < cap; ++i) pause *= 2;
  if (pause > cap) pause = cap;
  return pause - static_cast<int64_t>(random % static_cast<uint32_t>(pause / 10 + 1));
}

struct Figures {
  // Requests in the busiest second of the outage after the first retry
  // (the first failures and the first retry, a fixed pause later, come
  // together by either draw).
  int64_t peak_during = 0;
  int64_t peak_after = 0;  // and of the 15 minutes after its end
  int64_t requests = 0;
  int64_t last_back_s = 0;  // when the last camera's attempt succeeded
};

// `first_failure_spread_s`: the cameras' first attempts fall uniformly over
// this many seconds from the outage's start (0: all in its first second).
Figures Run(int64_t (*pause_after)(int32_t, int64_t, uint32_t), int cameras, int64_t outage_s,
            int64_t base_s, int64_t first_failure_spread_s) {
  const int64_t window_s = outage_s + 2 * kLongestDoubledPauseSeconds + base_s;
  std::vector<int64_t> per_second(static_cast<size_t>(window_s) + 1, 0);
  std::mt19937 random(20270103);
  Figures figures;
  for (int camera = 0; camera < cameras; ++camera) {
    int64_t at =
        first_failure_spread_s > 0
            ? static_cast<int64_t>(random() % static_cast<uint32_t>(first_failure_spread_s))
            : 0;
    for (int32_t failures = 1;; ++failures) {
      if (at < static_cast<int64_t>(per_second.size())) ++per_second[static_cast<size_t>(at)];
      ++figures.requests;
      if (at >= outage_s) break;  // the cloud is back: stored
      at += pause_after(failures, base_s, static_cast<uint32_t>(random()));
    }
    figures.last_back_s = std::max(figures.last_back_s, at);
  }
  for (int64_t second = 0; second < static_cast<int64_t>(per_second.size()); ++second) {
    const int64_t n = per_second[static_cast<size_t>(second)];
    if (second <= base_s + first_failure_spread_s) continue;
    if (second < outage_s) {
      figures.peak_during = std::max(figures.peak_during, n);
    } else if (second < outage_s + kLongestDoubledPauseSeconds) {
      figures.peak_after = std::max(figures.peak_after, n);
    }
  }
  return figures;
}

long Argument(int argc, char** argv, int i, long fallback) {
  return argc > i ? std::strtol(argv[i], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int cameras = static_cast<int>(Argument(argc, argv, 1, 10000));
  const int64_t outage_s = Argument(argc, argv, 2, 3600);
  const int64_t base_s = Argument(argc, argv, 3, 30);
  if (cameras <= 0 || outage_s <= 0 || base_s < 0) {
    std::fprintf(stderr,
                 "usage: retry-fleet-sim [cameras] [outage seconds] [retry pause seconds]\n");
    return 2;
  }
  std::printf("%d cameras, a %lld s outage, retry pause %lld s, doubling up to %lld s\n", cameras,
              static_cast<long long>(outage_s), static_cast<long long>(base_s),
              static_cast<long long>(kLongestDoubledPauseSeconds));
  std::printf("%-34s %-26s %12s %12s %10s %14s\n", "first failures", "draw", "peak/s in",
              "peak/s after", "requests", "last back at");
  struct Draw {
    const char* name;
    int64_t (*pause_after)(int32_t, int64_t, uint32_t);
  };
  const Draw draws[] = {{"a tenth below (before)", TenthBelow},
                        {"full jitter (the daemon's)", RetryPauseAfter}};
  const struct {
    const char* name;
    int64_t spread_s;
  } starts[] = {{"all in the outage's first second", 0}, {"spread over its first minute", 60}};
  for (const auto& start : starts) {
    for (const Draw& draw : draws) {
      const Figures f = Run(draw.pause_after, cameras, outage_s, base_s, start.spread_s);
      std::printf("%-34s %-26s %12lld %12lld %10lld %12lld s\n", start.name, draw.name,
                  static_cast<long long>(f.peak_during), static_cast<long long>(f.peak_after),
                  static_cast<long long>(f.requests), static_cast<long long>(f.last_back_s));
    }
  }
  return 0;
}

#pragma once
// Progress callback of the file upload: prints and publishes the percentage
// and ends a transfer on which nothing moves any more.
#include <curl/curl.h>

#include <cstdint>

enum UploadPhase : int32_t {
  UPLOAD_PHASE_NOT_STARTED = 0,
  UPLOAD_PHASE_RUNNING = 1,
  UPLOAD_PHASE_FINISHED = 2,
};

// Seconds of a clock that only ever runs forward (CLOCK_MONOTONIC): the
// camera sets its wall clock while uploads run. Tests inject their own.
using UploadClock = int64_t (*)();

struct UploadProgressState {
  int32_t last_percent = 0;
  int64_t last_time = 0;  // when the last percentage was printed
  UploadPhase phase = UPLOAD_PHASE_NOT_STARTED;
  UploadClock clock = nullptr;  // null: CLOCK_MONOTONIC
  // The byte counts of the latest call, either direction, and when one of
  // them last moved: the stall rule judges bytes, not printed percentages.
  bool watching = false;  // false until the first call has set the counts
  curl_off_t last_uploaded = 0;
  curl_off_t last_downloaded = 0;
  int64_t last_moved = 0;
};

int UploadProgress(void* state, curl_off_t download_total, curl_off_t downloaded,
                   curl_off_t upload_total, curl_off_t uploaded);

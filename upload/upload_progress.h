#pragma once
// Progress callback of the file upload: prints and publishes the percentage
// and ends a stalled transfer.
#include <cstdint>

#include <curl/curl.h>

enum : int32_t {
  UPLOAD_PHASE_NOT_STARTED = 0,
  UPLOAD_PHASE_RUNNING = 1,
  UPLOAD_PHASE_FINISHED = 2,
};

// Wall clock in seconds; tests inject their own.
using UploadClock = int64_t (*)();

struct UploadProgressState {
  int32_t last_percent = 0;
  int64_t last_time = 0;  // 64-bit: a 32-bit count of seconds runs out in 2038
  int32_t phase = UPLOAD_PHASE_NOT_STARTED;
  UploadClock clock = nullptr;  // null: the system's time()
};

int UploadProgress(void* state, curl_off_t download_total, curl_off_t downloaded,
                   curl_off_t upload_total, curl_off_t uploaded);

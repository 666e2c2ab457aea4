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

// How the percentage is shown. On a terminal it is one line that each print
// overwrites ("\r"). The journal and a log file keep every byte, where the
// overwrites pile up into one unreadable record: there each shown percentage
// is a whole line, at most one per ten percent, and the 100.
enum ProgressStyle : int32_t {
  PROGRESS_STYLE_UNDECIDED = 0,  // decided for standard error at the first print
  PROGRESS_STYLE_OVERWRITE = 1,
  PROGRESS_STYLE_LINES = 2,
};

// Whole lines unless `fd` is a terminal; also whole lines when
// $JOURNAL_STREAM ("device:inode") names `fd`, as under systemd.
ProgressStyle ProgressStyleFor(int fd);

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
  ProgressStyle style = PROGRESS_STYLE_UNDECIDED;
  int32_t last_line_percent = 0;  // PROGRESS_STYLE_LINES: the percentage last written as a line
};

int UploadProgress(void* state, curl_off_t download_total, curl_off_t downloaded,
                   curl_off_t upload_total, curl_off_t uploaded);

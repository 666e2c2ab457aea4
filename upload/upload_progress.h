#pragma once
// Progress callback of the file upload: prints and publishes the percentage
// and ends a transfer on which nothing moves any more.
#include <curl/curl.h>

#include <cstdint>

#include "core/phone_link.h"

enum UploadPhase : int32_t {
  UPLOAD_PHASE_NOT_STARTED = 0,
  UPLOAD_PHASE_RUNNING = 1,
  UPLOAD_PHASE_FINISHED = 2,
};

// Why the callback ended a transfer, for the line that says so.
enum UploadEnd : int32_t {
  UPLOAD_END_NONE = 0,
  UPLOAD_END_STALLED = 1,    // no byte moved for the stall limit
  UPLOAD_END_NO_LINK = 2,    // the RTOS reports no phone link while the file is sent
  UPLOAD_END_NO_ANSWER = 3,  // the whole answer did not come in time after the form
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

// The transfer's bytes that the peer has not acknowledged yet, or -1 when
// unknown (transport/socket_options.h); tests inject their own.
using UnacknowledgedProbe = long (*)(void* context);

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
  // Null: the socket is not looked at, and a form is delivered once libcurl
  // has taken its last byte.
  UnacknowledgedProbe unacknowledged = nullptr;
  void* probe_context = nullptr;
  long last_unacknowledged = -1;
  int64_t probed_at = INT64_MIN;  // the second the probe was last asked in
  long probed = -1;
  // The upload's rate cap in bytes per second, 0 for none: the cap's own
  // pauses between its pieces are no stall.
  curl_off_t rate_cap = 0;
  int64_t delivered_at = -1;  // when the peer had the whole form, -1 before
  UploadEnd ended = UPLOAD_END_NONE;
  ProgressStyle style = PROGRESS_STYLE_UNDECIDED;
  int32_t last_line_percent = 0;  // PROGRESS_STYLE_LINES: the percentage last written as a line
  // The phone link's counts when the transfer began: a state is made fresh
  // for each transfer.
  LinkMark link_at_start = gPhoneLink.Mark();
};

// How long nothing may move before the transfer counts as stalled: longer
// under a rate cap by the cap's pause after one piece.
int64_t StallLimitSeconds(curl_off_t rate_cap);

// The media upload socket's limit on unacknowledged data (TCP_USER_TIMEOUT):
// longer than the stall limit, so that a store that stops reading (its
// window stays shut) or a link dark for as long is ended by the stall rule,
// after more than the stall limit and as an aborted transfer, not earlier
// by the kernel.
constexpr int64_t kSocketLimitBeyondStallSeconds = 30;
unsigned UploadUnacknowledgedLimitMs(curl_off_t rate_cap);

// Seconds since a byte last moved either way or the peer last acknowledged
// one, by the state's clock; 0 before the first call.
int64_t QuietSeconds(const UploadProgressState& state);

// The most the whole answer may take once the peer has the whole form.
constexpr int64_t kAnswerLimitSeconds = 120;

int UploadProgress(void* state, curl_off_t download_total, curl_off_t downloaded,
                   curl_off_t upload_total, curl_off_t uploaded);

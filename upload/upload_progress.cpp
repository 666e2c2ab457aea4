#include "upload_progress.h"

#include <cstdio>
#include <ctime>

#include "heartbeat.h"
#include "shared_state.h"

namespace {

// A percentage that has not moved for longer than this, with a phone link up,
// means the storage service has stopped taking bytes: the upload has no other
// time limit, so this is what ends it.
constexpr int64_t kStallLimitSeconds = 120;

// Below this total the product N * 100 is exact and small; from it on the
// total is divided first, which keeps the arithmetic in range for any file.
constexpr curl_off_t kDivideTotalFirstFrom = 10000;

int64_t ReadClock(const UploadProgressState& state) {
  return state.clock != nullptr ? state.clock() : static_cast<int64_t>(time(nullptr));
}

int32_t ComputePercent(curl_off_t total, curl_off_t uploaded) {
  if (uploaded == 0) return 0;
  if (uploaded >= total) return 100;
  curl_off_t percent =
      total < kDivideTotalFirstFrom ? (uploaded * 100) / total : uploaded / (total / 100);
  return static_cast<int32_t>(percent);
}

// Returns -1 to end the transfer when the printed percentage has stood still
// too long; with no phone link there is no point in waiting at all.
int CheckStall(const UploadProgressState& state) {
  int64_t now = ReadClock(state);
  if (gConnectionState.load() == 0) return -1;
  if (now - state.last_time > kStallLimitSeconds) return -1;
  return 0;
}

// At most one print per clock second keeps the log small; the final 100 is
// always printed so the line ends on the true outcome.
void PrintPercent(UploadProgressState* state, int32_t percent) {
  int64_t now = ReadClock(*state);
  if (now == state->last_time && percent != 100) return;
  fprintf(stderr, "\r%3d%% uploaded...", percent);
  // The line has no line end, and standard error is line-buffered.
  fflush(stderr);
  state->last_percent = percent;
  state->last_time = now;
  gUploadPercent.store(state->last_percent);
  if (percent == 100) {
    fprintf(stderr, "\n\n");
    state->phase = UPLOAD_PHASE_FINISHED;
  } else {
    state->phase = UPLOAD_PHASE_RUNNING;
  }
}

}  // namespace

int UploadProgress(void* state_arg, curl_off_t /*download_total*/, curl_off_t /*downloaded*/,
                   curl_off_t upload_total, curl_off_t uploaded) {
  auto* state = static_cast<UploadProgressState*>(state_arg);
  // libcurl calls this about once a second for as long as the transfer
  // lives, however slowly it moves: the upload worker is alive meanwhile.
  Heartbeat(kBeatUploadWorker);
  // Once 100 is out, the wait for the service's answer is not ours to bound.
  if (state->phase == UPLOAD_PHASE_FINISHED) return 0;
  // No size reported yet, or nonsense counts: nothing to say about progress.
  if (upload_total < 1 || uploaded < 0) return 0;

  int32_t percent = ComputePercent(upload_total, uploaded);
  if (state->phase == UPLOAD_PHASE_RUNNING && percent == state->last_percent) {
    return CheckStall(*state);
  }
  PrintPercent(state, percent);
  return 0;
}

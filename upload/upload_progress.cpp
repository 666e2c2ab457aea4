#include "upload/upload_progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/heartbeat.h"
#include "core/phone_link.h"
#include "core/shared_state.h"
#include "transport/send_rate.h"

namespace {

// A transfer on which no byte has moved, in either direction, for longer
// than this, with a phone link up, is dead: the store stopped reading, never
// answers, or the link is gone without a word. The upload has no other time
// limit, so this is what ends it, the wait for the answer included.
constexpr int64_t kStallLimitSeconds = 120;

// Below this total the product N * 100 is exact and small; from it on the
// total is divided first, which keeps the arithmetic in range for any file.
constexpr curl_off_t kDivideTotalFirstFrom = 10000;

int64_t MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec);
}

int64_t ReadClock(const UploadProgressState& state) {
  return state.clock != nullptr ? state.clock() : MonotonicSeconds();
}

int32_t ComputePercent(curl_off_t total, curl_off_t uploaded) {
  if (uploaded == 0) return 0;
  if (uploaded >= total) return 100;
  curl_off_t percent =
      total < kDivideTotalFirstFrom ? (uploaded * 100) / total : uploaded / (total / 100);
  return static_cast<int32_t>(percent);
}

// Notes whether a byte moved since the last call; the first call starts the
// watch. True when one did.
// The peer acknowledging bytes that sat in the socket counts as movement:
// the socket may hold megabytes that a slow link drains long after libcurl
// handed over the last of them.
bool NoteMovement(UploadProgressState* state, curl_off_t downloaded, curl_off_t uploaded,
                  long unacknowledged, int64_t now) {
  const bool acknowledged = unacknowledged >= 0 && state->last_unacknowledged >= 0 &&
                            unacknowledged < state->last_unacknowledged;
  const bool moved = !state->watching || uploaded != state->last_uploaded ||
                     downloaded != state->last_downloaded || acknowledged;
  state->watching = true;
  state->last_uploaded = uploaded;
  state->last_downloaded = downloaded;
  state->last_unacknowledged = unacknowledged;
  if (moved) state->last_moved = now;
  return moved;
}

// The form is delivered once libcurl took its last byte and the peer
// acknowledged all of it (as far as the socket can tell).
void NoteDelivery(UploadProgressState* state, curl_off_t upload_total, curl_off_t uploaded,
                  long unacknowledged, int64_t now) {
  if (state->delivered_at >= 0 || upload_total < 1 || uploaded != upload_total) return;
  if (unacknowledged > 0) return;
  state->delivered_at = now;
}

// Returns -1 to end the transfer when no byte has moved for too long; while
// the file is sent, with no phone link there is no point in waiting at all.
// The link counts as up when the transfer begins, whatever the RTOS last
// reported: it ends on a loss reported since then while the link is still
// down; a drop the link came back from before the next call does not.
int CheckStall(UploadProgressState* state, int64_t now) {
  if (state->phase == UPLOAD_PHASE_RUNNING && gPhoneLink.State() == 0 &&
      gPhoneLink.LostSince(state->link_at_start)) {
    state->ended = UPLOAD_END_NO_LINK;
    return -1;
  }
  if (now - state->last_moved > StallLimitSeconds(state->rate_cap)) {
    state->ended = UPLOAD_END_STALLED;
    return -1;
  }
  return 0;
}

// An answer that trickles in keeps bytes moving for good: once the peer has
// the whole form, the answer has a bound of its own.
int CheckAnswerWait(UploadProgressState* state, int64_t now) {
  if (state->delivered_at < 0 || now - state->delivered_at <= kAnswerLimitSeconds) return 0;
  state->ended = UPLOAD_END_NO_ANSWER;
  return -1;
}

// Steps smaller than this are published but not written as a line.
constexpr int32_t kLineStepPercent = 10;

void ShowPercent(UploadProgressState* state, int32_t percent) {
  if (state->style == PROGRESS_STYLE_UNDECIDED) state->style = ProgressStyleFor(STDERR_FILENO);
  if (state->style == PROGRESS_STYLE_OVERWRITE) {
    fprintf(stderr, "\r%3d%% uploaded...", percent);
    // The line has no line end, and standard error is line-buffered.
    fflush(stderr);
    return;
  }
  const bool first = state->phase == UPLOAD_PHASE_NOT_STARTED;
  if (!first && percent != 100 && std::abs(percent - state->last_line_percent) < kLineStepPercent) {
    return;
  }
  fprintf(stderr, "%3d%% uploaded...\n", percent);
  state->last_line_percent = percent;
}

// At most one print per clock second keeps the log small; the final 100 is
// always printed so the line ends on the true outcome.
void PrintPercent(UploadProgressState* state, int32_t percent, int64_t now) {
  if (now == state->last_time && percent != 100) return;
  ShowPercent(state, percent);
  state->last_percent = percent;
  state->last_time = now;
  if (percent == 100) {
    // An empty line after the 100, in either style.
    fprintf(stderr, state->style == PROGRESS_STYLE_LINES ? "\n" : "\n\n");
    state->phase = UPLOAD_PHASE_FINISHED;
  } else {
    state->phase = UPLOAD_PHASE_RUNNING;
  }
}

}  // namespace

int64_t StallLimitSeconds(curl_off_t rate_cap) {
  if (rate_cap <= 0) return kStallLimitSeconds;
  const curl_off_t pause =
      kCappedUploadPieceBytes / rate_cap + (kCappedUploadPieceBytes % rate_cap != 0 ? 1 : 0);
  return kStallLimitSeconds + static_cast<int64_t>(pause);
}

unsigned UploadUnacknowledgedLimitMs(curl_off_t rate_cap) {
  return static_cast<unsigned>((StallLimitSeconds(rate_cap) + kSocketLimitBeyondStallSeconds) *
                               1000);
}

int64_t QuietSeconds(const UploadProgressState& state) {
  return state.watching ? ReadClock(state) - state.last_moved : 0;
}

ProgressStyle ProgressStyleFor(int fd) {
  char journal[64];
  // The service manager's own variable, "device:inode": one too long for
  // the two numbers names no stream of ours.
  if (ReadEnvironment("JOURNAL_STREAM", journal, sizeof journal) == EnvValue::kSet) {
    uintmax_t device = 0;
    uintmax_t inode = 0;
    struct stat named = {};
    if (std::sscanf(journal, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) == 2 &&
        fstat(fd, &named) == 0 && static_cast<uintmax_t>(named.st_dev) == device &&
        static_cast<uintmax_t>(named.st_ino) == inode) {
      return PROGRESS_STYLE_LINES;
    }
  }
  return isatty(fd) == 1 ? PROGRESS_STYLE_OVERWRITE : PROGRESS_STYLE_LINES;
}

int UploadProgress(void* state_arg, curl_off_t /*download_total*/, curl_off_t downloaded,
                   curl_off_t upload_total, curl_off_t uploaded) {
  auto* state = static_cast<UploadProgressState*>(state_arg);
  // libcurl calls this about once a second for as long as the transfer
  // lives, however slowly it moves: the upload worker is alive meanwhile.
  Heartbeat(kBeatUploadWorker);
  const int64_t now = ReadClock(*state);
  // libcurl calls many times a second while bytes flow; the rules judge
  // whole seconds, so the socket is asked once a second.
  if (state->unacknowledged != nullptr && now != state->probed_at) {
    state->probed = state->unacknowledged(state->probe_context);
    state->probed_at = now;
  }
  const long unacknowledged = state->unacknowledged != nullptr ? state->probed : 0;
  const bool moved = NoteMovement(state, downloaded, uploaded, unacknowledged, now);
  NoteDelivery(state, upload_total, uploaded, unacknowledged, now);
  // Once 100 is out nothing more is printed, and before the size is known
  // (or with nonsense counts) there is no percentage to print; a percentage
  // held back within a second is printed even if no byte moved since.
  if (state->phase != UPLOAD_PHASE_FINISHED && upload_total >= 1 && uploaded >= 0) {
    const int32_t percent = ComputePercent(upload_total, uploaded);
    if (state->phase == UPLOAD_PHASE_NOT_STARTED || percent != state->last_percent) {
      PrintPercent(state, percent, now);
    }
  }
  if (CheckAnswerWait(state, now) != 0) return -1;
  return moved ? 0 : CheckStall(state, now);
}

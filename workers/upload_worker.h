#pragma once
// The upload worker: thread 2. It serves the parking request from the
// upload command slot and the upload queue's clips, each attempt one run of
// the pipeline on the entry's own values, and never sleeps through a retry
// pause: a waiting clip is a due time, and whatever arrives meanwhile is
// served.
#include <cstdint>

#include "core/clip_identity.h"
#include "core/shared_state.h"
#include "queue/queue_store.h"
#include "queue/upload_queue.h"
#include "rtos/notify.h"
#include "upload/video_file.h"

void* UploadWorker(void* arg);

// The upload worker's cloud and store steps. A table, so that the worker's
// own paths (the retry, an upload reported as FAIL, the parking request) can
// be driven without a network; the daemon's worker uses kCloudUploadSteps,
// the builders and the media upload themselves.
struct UploadSteps {
  RequestResult (*create_trip_node_event)(const EventRecord& run, const Account& account,
                                          const char* node_kind, CloudAnswer* answer);
  RequestResult (*trip_node_upload)(EventRecord& run, const Account& account, CloudAnswer* answer);
  RequestResult (*media_upload)(const EventRecord& run, const ClipIdentity* expected);
  RequestResult (*trip_node_upload_status)(EventRecord& run, const Account& account);
  RequestResult (*parking_mode)(const NodeRecord& node, const Account& account);
  // The clip on the card, found as the upload would open it.
  VideoOpen (*find_clip)(const char* name, ClipIdentity* identity);
};

extern const UploadSteps kCloudUploadSteps;

// The clocks the schedule reads; tests give their own so that nothing waits.
struct UploadClocks {
  int64_t (*monotonic_ms)();
  int64_t (*wall_s)();
  uint32_t (*random)();  // jitter
};

extern const UploadClocks kSystemClocks;

struct UploadWorkerState {
  int32_t retry_counter = 0;     // retries since start; never reset
  int32_t retry_lines_owed = 0;  // failed attempts whose retry line is still to come
  char status_text[kStatusTextSize] = {};
  const UploadSteps* steps = &kCloudUploadSteps;
  const UploadClocks* clocks = &kSystemClocks;
  UploadQueue* queue = &gUploadQueue;
  QueueStore* store = nullptr;   // where the queue's changes are kept; none: memory only
  RequestResult parking_result;  // the last parking notification's outcome
};

// A clip is given up once it waited this long, by the time the daemon saw
// pass (UploadEntry::waited_ms).
constexpr int64_t kGiveUpAfterSeconds = 3 * 24 * 60 * 60;
// Retry pauses double up to this (or the first pause, when that is longer).
// While the RTOS reports no phone link a retry waits this long at least.
constexpr int64_t kLongestDoubledPauseSeconds = 15 * 60;
// The first pause after an attempt the link's loss cut, at most (the retry
// pause, when shorter); it doubles per cut in a row.
constexpr int64_t kLinkCutPauseSeconds = 5;

// One pass: the slot's code first, then the first due clip. Returns the
// milliseconds until a waiting clip is due (-1: none waits), for the loop's
// wait.
int64_t UploadWorkerPass(UploadWorkerState* state);

// The queue keeper: thread of its own, woken by every clip the event thread
// queues, so that the clip is on the card within moments also while an
// attempt's transfer runs, and the event thread never waits on a slow card.
// It also makes room when a full queue holds a new clip.
void* QueueKeeper(void* arg);
// One pass of it: room for clips a full queue holds, then the writes.
void QueueKeeperPass(UploadWorkerState* state);

// The retry pause from QX_ENV_VIDEO_UPLOD_RETRY_TIME as the start read it:
// 30 s when unset or refused, at most one day.
unsigned RetryPauseSeconds();

// The pause after the `failures`-th failure of a clip (1 = the first): the
// retry pause, then doubling, each doubled pause drawn from the whole range
// between the first pause and it, so that clips failed together spread out.
int64_t RetryPauseAfter(int32_t failures, int64_t base_s, uint32_t random);

#pragma once
// The upload worker: thread 2, serving gUploadCommand.
#include <cstdint>

#include "core/shared_state.h"
#include "rtos/notify.h"

void* UploadWorker(void* arg);

// The upload worker's cloud and store steps. A table, so that the worker's
// own paths (the retry, an upload reported as FAIL, the parking request) can
// be driven without a network; the daemon's worker uses kCloudUploadSteps,
// the builders and the media upload themselves.
struct UploadSteps {
  RequestResult (*create_trip_node_event)(const NodeRecord& run, const AccountSnapshot& account,
                                          const char* node_kind, CloudAnswer* answer);
  RequestResult (*trip_node_upload)(NodeRecord& run, const AccountSnapshot& account,
                                    CloudAnswer* answer);
  RequestResult (*media_upload)(const NodeRecord& run);
  RequestResult (*trip_node_upload_status)(NodeRecord& run, const AccountSnapshot& account);
  RequestResult (*parking_mode)(const NodeRecord& node, const AccountSnapshot& account);
};

extern const UploadSteps kCloudUploadSteps;

struct UploadWorkerState {
  uint32_t retry_command = 0;  // MSG_UPLOAD_ALL while a retry is armed
  int32_t retry_counter = 0;   // retries since start; never reset
  char status_text[kStatusTextSize] = {};
  const UploadSteps* steps = &kCloudUploadSteps;
};

// One pass of the upload worker without its closing one-second sleep.
void UploadWorkerPass(UploadWorkerState* state);

// The retry pause from QX_ENV_VIDEO_UPLOD_RETRY_TIME: 30 s when unset, its
// leading decimal number otherwise, and never negative.
unsigned RetryPauseSeconds();

#pragma once
// The upload worker: thread 2, serving the upload command slot.
#include <cstdint>

#include "core/shared_state.h"
#include "rtos/notify.h"

void* UploadWorker(void* arg);

// The upload worker's cloud and store steps. A table, so that the worker's
// own paths (the retry, an upload reported as FAIL, the parking request) can
// be driven without a network; the daemon's worker uses kCloudUploadSteps,
// the builders and the media upload themselves.
struct UploadSteps {
  RequestResult (*create_trip_node_event)(const EventRecord& run, const Account& account,
                                          const char* node_kind, CloudAnswer* answer);
  RequestResult (*trip_node_upload)(EventRecord& run, const Account& account, CloudAnswer* answer);
  RequestResult (*media_upload)(const EventRecord& run);
  RequestResult (*trip_node_upload_status)(EventRecord& run, const Account& account);
  RequestResult (*parking_mode)(const NodeRecord& node, const Account& account);
};

extern const UploadSteps kCloudUploadSteps;

struct UploadWorkerState {
  uint32_t retry_command = 0;  // MSG_UPLOAD_ALL while a retry is armed
  int32_t retry_counter = 0;   // retries since start; never reset
  char status_text[kStatusTextSize] = {};
  const UploadSteps* steps = &kCloudUploadSteps;
  RequestResult parking_result;  // the last parking notification's outcome
};

// One pass of the upload worker without its closing one-second sleep.
void UploadWorkerPass(UploadWorkerState* state);

// The retry pause from QX_ENV_VIDEO_UPLOD_RETRY_TIME: 30 s when unset, its
// leading decimal number otherwise, and never negative.
unsigned RetryPauseSeconds();

#include "workers/upload_worker.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/builders.h"
#include "core/heartbeat.h"
#include "core/log_text.h"
#include "core/service_notify.h"
#include "core/shared_state.h"
#include "rtos/messages.h"
#include "rtos/notify.h"
#include "upload/media_upload.h"

namespace {

void Report(UploadWorkerState* state, MessageId id, const RequestResult& result) {
  FormatStatusReport(result, state->status_text);
  SendRtosMessage(id, state->status_text);
}

void SetUploadStatuses(EventRecord& run, bool uploaded) {
  const char* status = uploaded ? "COMPLETED" : "FAIL";
  run.video_upload_status.Set(status);
  run.map_upload_status.Set(status);
  gState.SetUploadStatuses(status);
}

// One consistent copy of the event node for the whole run. The RTOS may
// send another event node while the video uploads; that one is for the next
// run (a retry takes a fresh copy too), never mixed into this one. What the
// answers carry goes into the shared state and into the run, as each
// answer comes.
void RunUploadPipeline(UploadWorkerState* state) {
  EventRecord run = gState.SnapshotEventNode();
  CloudAnswer answer;
  const UploadSteps& steps = *state->steps;
  // One account copy, taken afresh for each step: the token may change
  // between them. (Three temporaries would each keep a frame slot.)
  Account account = gState.SnapshotAccount();
  RequestResult result = steps.create_trip_node_event(run, account, run.node_type.c_str(), &answer);
  gState.StoreAnswer(answer, &run);
  if (result.status != RESULT_OK) {
    Report(state, MSG_CREATE_TRIP_NODE_EVENT, result);
    state->retry_command = MSG_UPLOAD_ALL;
    return;
  }
  answer = CloudAnswer{};
  account = gState.SnapshotAccount();
  result = steps.trip_node_upload(run, account, &answer);
  gState.StoreAnswer(answer, &run);
  if (result.status != RESULT_OK) {
    Report(state, MSG_TRIP_NODE_UPLOAD, result);
    state->retry_command = MSG_UPLOAD_ALL;
    return;
  }
  // A failed media upload is reported to the service as "FAIL", not retried.
  result = steps.media_upload(run);
  bool uploaded = result.status == RESULT_OK;
  if (!uploaded) Report(state, MSG_MEDIA_UPLOAD, result);
  SetUploadStatuses(run, uploaded);

  account = gState.SnapshotAccount();
  result = steps.trip_node_upload_status(run, account);
  bool reported = result.status == RESULT_OK;
  std::printf("\n======================>>> %s %s\n\n", LogText(run.video_name.c_str()).c_str(),
              uploaded && reported ? "has been SUCCESSFULLY uploaded" : "has been FAILED");
  Report(state, MSG_TRIP_NODE_UPLOAD_STATUS, result);
  state->retry_command = 0;
}

void SendParkingNotification(UploadWorkerState* state) {
  state->parking_result =
      state->steps->parking_mode(gState.SnapshotEventNode(), gState.SnapshotAccount());
  Report(state, MSG_PARKING_MODE, state->parking_result);
}

}  // namespace

const UploadSteps kCloudUploadSteps = {
    CreateTripNodeEvent, TripNodeUpload, MediaUpload, TripNodeUploadStatus, ParkingMode,
};

namespace {

// `report`: say when the pause is held to one day; the heartbeat asks
// quietly, so the line comes once per retry.
unsigned ReadRetryPause(bool report) {
  char text[32];
  if (!ReadEnvironment("QX_ENV_VIDEO_UPLOD_RETRY_TIME", text, sizeof text)) return 30;
  // Decimal prefix, as atoi reads it, but clamped instead of undefined on
  // overflow; a negative pause has no meaning and gives none.
  long seconds = std::strtol(text, nullptr, 10);
  if (seconds < 0) return 0;
  // The worker sleeps through the pause and serves nothing else meanwhile
  // (no parking request either): a mistyped value must not stop it for years.
  constexpr long kLongestPause = 24 * 60 * 60;
  if (seconds > kLongestPause) {
    if (report) {
      std::printf("Retry pause %s is longer than one day; waiting %ld seconds\n",
                  LogText(text).c_str(), kLongestPause);
    }
    return static_cast<unsigned>(kLongestPause);
  }
  return static_cast<unsigned>(seconds);
}

}  // namespace

unsigned RetryPauseSeconds() { return ReadRetryPause(true); }

void UploadWorkerPass(UploadWorkerState* state) {
  // A code from the slot goes first; an armed retry waits for an empty pass.
  uint32_t pending = gState.TakeCommand(SLOT_UPLOAD);
  if (pending == 0 && state->retry_command != 0) {
    std::printf("===> Request Failure retry :%d\n", state->retry_counter);
    ++state->retry_counter;
    pending = state->retry_command;
    unsigned pause = RetryPauseSeconds();
    if (pause > 0) sleep(pause);
  }
  switch (static_cast<MessageId>(pending)) {
    case MSG_UPLOAD_ALL:
      RunUploadPipeline(state);
      return;
    case MSG_PARKING_MODE:
      SendParkingNotification(state);
      return;
    // Event 12's 0x1000000a and the single-step codes are dropped, as is
    // any other value.
    case MSG_VIDEO_UPLOAD_DONE:
    case MSG_CREATE_TRIP_NODE_EVENT:
    case MSG_TRIP_NODE_UPLOAD:
    case MSG_MEDIA_UPLOAD:
    case MSG_TRIP_NODE_UPLOAD_STATUS:
    case MSG_USER_LOGIN:
    case MSG_TRIP_INIT:
    case MSG_CREATE_TRIP_NODE:
    case MSG_UPLOAD_PROGRESS:
      return;
  }
}

void* UploadWorker(void* /*arg*/) {
  static UploadWorkerState state;  // one worker thread owns it
  char reported[kStatusTextSize] = {};
  for (;;) {
    // A pass with an armed retry may begin with the retry pause: it is
    // declared, so the pass counts as alive that much longer.
    unsigned pause = state.retry_command != 0 ? ReadRetryPause(false) : 0;
    Heartbeat(kBeatUploadWorker, static_cast<int64_t>(pause) * 1000);
    UploadWorkerPass(&state);
    if (std::strcmp(reported, state.status_text) != 0) {
      ServiceStatus("upload worker", state.status_text);
      std::memcpy(reported, state.status_text, sizeof reported);
    }
    sleep(1);
  }
  return nullptr;
}

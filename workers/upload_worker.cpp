#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "builders.h"
#include "log_text.h"
#include "media_upload.h"
#include "messages.h"
#include "notify.h"
#include "shared_state.h"
#include "workers.h"

namespace {

void Report(UploadWorkerState* state, uint32_t id, const RequestResult& result) {
  FormatStatusReport(result, state->status_text);
  SendRtosMessage(id, state->status_text);
}

template <std::size_t W>
TextField<W> CopyOfEventField(const TextField<W>& field) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  TextField<W> copy;
  copy.Set(field);
  return copy;
}

void SetUploadStatuses(bool uploaded) {
  const char* status = uploaded ? "COMPLETED" : "FAIL";
  std::lock_guard<std::mutex> lock(gStateMutex);
  gEventNode.video_upload_status.Set(status);
  gEventNode.map_upload_status.Set(status);
}

void RunUploadPipeline(UploadWorkerState* state) {
  // The builder copies the node type under the same lock as the rest of the
  // record, so one event's type never goes out with another's data.
  RequestResult result = CreateTripNodeEvent(gEventNode.node_type.c_str());
  if (result.status != RESULT_OK) {
    Report(state, MSG_CREATE_TRIP_NODE_EVENT, result);
    state->retry_command = MSG_UPLOAD_ALL;
    return;
  }
  result = TripNodeUpload();
  if (result.status != RESULT_OK) {
    Report(state, MSG_TRIP_NODE_UPLOAD, result);
    state->retry_command = MSG_UPLOAD_ALL;
    return;
  }
  // A failed media upload is reported to the service as "FAIL", not retried.
  result = MediaUpload();
  bool uploaded = result.status == RESULT_OK;
  if (!uploaded) Report(state, MSG_MEDIA_UPLOAD, result);
  SetUploadStatuses(uploaded);

  result = TripNodeUploadStatus();
  bool reported = result.status == RESULT_OK;
  TextField<64> video_name = CopyOfEventField(gEventNode.video_name);
  std::printf("\n======================>>> %s %s\n\n", LogText(video_name.c_str()).c_str(),
              uploaded && reported ? "has been SUCCESSFULLY uploaded" : "has been FAILED");
  Report(state, MSG_TRIP_NODE_UPLOAD_STATUS, result);
  state->retry_command = 0;
}

void SendParkingNotification(UploadWorkerState* state) {
  gParkingResult = ParkingMode();
  Report(state, MSG_PARKING_MODE, gParkingResult);
}

}  // namespace

unsigned RetryPauseSeconds() {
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
    std::printf("Retry pause %s is longer than one day; waiting %ld seconds\n",
                LogText(text).c_str(), kLongestPause);
    return static_cast<unsigned>(kLongestPause);
  }
  return static_cast<unsigned>(seconds);
}

void UploadWorkerPass(UploadWorkerState* state) {
  // A code from the slot goes first; an armed retry waits for an empty pass.
  uint32_t pending = TakeCommand(gUploadCommand);
  if (pending == 0 && state->retry_command != 0) {
    std::printf("===> Request Failure retry :%d\n", state->retry_counter);
    ++state->retry_counter;
    pending = state->retry_command;
    unsigned pause = RetryPauseSeconds();
    if (pause > 0) sleep(pause);
  }
  switch (pending) {
    case MSG_UPLOAD_ALL: RunUploadPipeline(state); break;
    case MSG_PARKING_MODE: SendParkingNotification(state); break;
    default: break;  // event 12's 0x1000000a and the single-step codes are dropped
  }
}

void* UploadWorker(void* /*arg*/) {
  static UploadWorkerState state;  // one worker thread owns it
  for (;;) {
    UploadWorkerPass(&state);
    sleep(1);
  }
  return nullptr;
}

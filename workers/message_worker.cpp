#include <unistd.h>

#include <cstring>
#include <mutex>

#include "builders.h"
#include "heartbeat.h"
#include "messages.h"
#include "notify.h"
#include "service_notify.h"
#include "shared_state.h"
#include "workers.h"

namespace {

// The builder copies the account under the state lock itself, so that a
// user-info event in between cannot be undone by a stale copy.
RequestResult LoginWithStoredAccount() { return UserLogin(gUserEmail.c_str(), gUserPassword.c_str()); }

RequestResult Acknowledgement() {
  RequestResult result;
  result.http_code = 0;
  result.status = RESULT_FAILED;  // gives "code" 0, which the RTOS expects of an ack
  result.message.Set("RTOS_MSG_VIDEO_UPLOAD_DONE");
  return result;
}

}  // namespace

void MessageWorkerServe(uint32_t pending, char* status_text) {
  RequestResult result;
  switch (pending) {
    case MSG_USER_LOGIN: result = LoginWithStoredAccount(); break;
    case MSG_TRIP_INIT: result = TripInit(); break;
    case MSG_CREATE_TRIP_NODE: result = CreateTripNode(); break;
    case MSG_VIDEO_UPLOAD_DONE: result = Acknowledgement(); break;
    default: return;  // 21, MSG_UPLOAD_ALL and other codes are taken and dropped
  }
  FormatStatusReport(result, status_text);
  SendRtosMessage(pending, status_text);
}

void* MessageWorker(void* /*arg*/) {
  char status_text[kStatusTextSize] = {};
  char reported[kStatusTextSize] = {};
  for (;;) {
    Heartbeat(kBeatMessageWorker);
    uint32_t pending = TakeCommand(gMessageCommand);
    MessageWorkerServe(pending, status_text);
    // The service manager's status shows the last cloud operation; the
    // acknowledgements of stored events say nothing about the cloud.
    if (pending != MSG_VIDEO_UPLOAD_DONE && std::strcmp(reported, status_text) != 0) {
      ServiceStatus("message worker", status_text);
      std::memcpy(reported, status_text, sizeof reported);
    }
    sleep(1);
  }
  return nullptr;
}

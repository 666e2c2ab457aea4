#include "workers/message_worker.h"

#include <algorithm>
#include <cstring>

#include "cloud/builders.h"
#include "cloud/clock_check.h"
#include "core/clock.h"
#include "core/heartbeat.h"
#include "core/service_notify.h"
#include "core/shared_state.h"
#include "queue/upload_queue.h"
#include "rtos/messages.h"
#include "rtos/notify.h"

namespace {

// What the answer carried is stored before the RTOS hears of the outcome.
template <typename Builder>
RequestResult SendAndStore(Builder build) {
  CloudAnswer answer;
  RequestResult result = build(&answer);
  gState.StoreAnswer(answer, nullptr);
  return result;
}

RequestResult Acknowledgement() {
  RequestResult result;
  result.http_code = 0;
  result.status = RESULT_FAILED;  // gives "code" 0, which the RTOS expects of an ack
  result.message.Set("RTOS_MSG_VIDEO_UPLOAD_DONE");
  return result;
}

// False for a code this worker takes and drops: 21, the upload worker's
// codes and any other value.
bool Serve(uint32_t pending, RequestResult* result) {
  switch (static_cast<MessageId>(pending)) {
    // The builder copies the account itself, so that a user-info event
    // before its entry line cannot be undone by a stale copy.
    case MSG_USER_LOGIN:
      *result = SendAndStore([](CloudAnswer* a) { return UserLogin(a); });
      // Clips kept from before a restart wait for the account to log in.
      if (result->status == RESULT_OK) {
        gUploadQueue.Resume();
        gState.Wake(SLOT_UPLOAD).Notify();
      }
      return true;
    case MSG_TRIP_INIT:
      *result = SendAndStore([](CloudAnswer* a) {
        return TripInit(gState.SnapshotTripNode(), gState.SnapshotAccount(), a);
      });
      return true;
    case MSG_CREATE_TRIP_NODE:
      *result = SendAndStore([](CloudAnswer* a) {
        return CreateTripNode(gState.SnapshotTripNode(), gState.SnapshotAccount(), a);
      });
      return true;
    case MSG_ACKNOWLEDGE:
      *result = Acknowledgement();
      return true;
    case MSG_CREATE_TRIP_NODE_EVENT:
    case MSG_TRIP_NODE_UPLOAD:
    case MSG_MEDIA_UPLOAD:
    case MSG_TRIP_NODE_UPLOAD_STATUS:
    case MSG_UPLOAD_ALL:
    case MSG_UPLOAD_PROGRESS:
    case MSG_PARKING_MODE:
      return false;
  }
  return false;
}

}  // namespace

void ReportLogin(const RequestResult& login) {
  char status_text[kStatusTextSize] = {};
  FormatStatusReport(login, status_text);
  SendRtosMessage(MSG_USER_LOGIN, status_text);
}

void MessageWorkerServe(uint32_t pending, char* status_text) {
  RequestResult result;
  if (!Serve(pending, &result)) return;
  FormatStatusReport(result, status_text);
  SendRtosMessage(pending, status_text);
}

void LoginOnceTheClockIsSet(bool served_a_code, int64_t* next_look_ms, char* status_text) {
  const int64_t now = MonotonicMs();
  if (!served_a_code && now < *next_look_ms) return;
  *next_look_ms = now + kClockLookEveryMs;
  if (TakeLoginAfterClockSet(WallClockMs(), now)) MessageWorkerServe(MSG_USER_LOGIN, status_text);
}

void* MessageWorker(void* /*arg*/) {
  char status_text[kStatusTextSize] = {};
  char reported[kStatusTextSize] = {};
  // Woken at once by a code, and by nothing else unless a login waits for
  // the clock: that is looked at every few seconds.
  WorkSignal& wake = gState.Wake(SLOT_MESSAGE);
  int64_t next_clock_look_ms = 0;
  bool served_a_code = false;
  for (;;) {
    Heartbeat(kBeatMessageWorker);
    const uint64_t seen = wake.Generation();
    // One code per pass, the oldest first, each pass with its own beat.
    const uint32_t pending = gState.TakeCommand(SLOT_MESSAGE);
    MessageWorkerServe(pending, status_text);
    // The daemon's own login waits until every code the RTOS sent has been
    // served: no acknowledgement waits behind an exchange the RTOS did not
    // ask for.
    if (pending == 0) {
      LoginOnceTheClockIsSet(served_a_code, &next_clock_look_ms, status_text);
      served_a_code = false;
    } else {
      served_a_code = true;
    }
    // The service manager's status shows the last cloud operation; the
    // acknowledgements of stored events say nothing about the cloud.
    if (pending != 0 && pending != MSG_ACKNOWLEDGE && std::strcmp(reported, status_text) != 0) {
      ServiceStatus("message worker", status_text);
      std::memcpy(reported, status_text, sizeof reported);
    }
    if (pending != 0) continue;
    HeartbeatIdle(kBeatMessageWorker);
    if (LoginWaitsForClockSet()) {
      wake.WaitFor(seen, kClockLookEveryMs);
    } else {
      wake.Wait(seen);
    }
  }
  return nullptr;
}

#include "rtos/event_intake.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "amba_event_notifier.h"
#include "base/json_ptr.h"
#include "core/clock.h"
#include "core/heartbeat.h"
#include "core/log_text.h"
#include "core/phone_link.h"
#include "core/service_notify.h"
#include "core/shared_state.h"
#include "queue/upload_queue.h"
#include "rtos/messages.h"
#include "rtos/payloads.h"

namespace {

void ReleaseNotifierAtExit() { (void)AmbaEventNotify_Release(); }

// Events 1 to 7, 9 and 10 announce themselves and are refused when empty.
const char* AnnouncedLine(uint32_t event_id) {
  switch (static_cast<RtosEventId>(event_id)) {
    case EVENTNOTIFIER_RTOSEVENT_CARD_INSERTED:
      return "Got RTOS Card Inserted";
    case EVENTNOTIFIER_RTOSEVENT_CARD_REMOVED:
      return "Got RTOS Card Removed";
    case EVENTNOTIFIER_RTOSEVENT_CARD_FORMATTED:
      return "Got RTOS Card Formatted";
    case EVENTNOTIFIER_RTOSEVENT_FILE_CREATED:
      return "Got RTOS File Created";
    case EVENTNOTIFIER_RTOSEVENT_FILE_DELETED:
      return "Got RTOS File Deleted";
    case EVENTNOTIFIER_RTOSEVENT_USRE_INFO:
      return "Got EVENTNOTIFIER_RTOSEVENT_USRE_INFO";
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_SENSOR_INFO:
      return "Got EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_SENSOR_INFO";
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_TIME_INFO:
      return "Got EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_TIME_INFO";
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_ID_INFO:
      return "Got EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_ID_INFO";
    case EVENTNOTIFIER_RTOSEVENT_CONNECTION_STATUS:
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_DATA:
    case EVENTNOTIFIER_RTOSEVENT_EVENT_NODE_DATA:
    case EVENTNOTIFIER_RTOSEVENT_USER_LOGIN:
    case EVENTNOTIFIER_RTOSEVENT_TRIP_INIT:
    case EVENTNOTIFIER_RTOSEVENT_CREATE_TRIP_NODE:
    case EVENTNOTIFIER_RTOSEVENT_CREATE_TRIP_NODE_EVENT:
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_UPLOAD:
    case EVENTNOTIFIER_RTOSEVENT_MEDIA_UPLOAD:
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_UPLOAD_STATUS:
    case EVENTNOTIFIER_RTOSEVENT_UPLOAD_ALL:
    case EVENTNOTIFIER_RTOSEVENT_UPLOAD_PROGRESS:
    case EVENTNOTIFIER_RTOSEVENT_PARKING_MODE:
      return nullptr;
  }
  return nullptr;  // an id outside the table
}

void ExportTripNodePosition() {
  TextField<16> latitude;
  TextField<16> longitude;
  gState.ReadNode(SHARED_TRIP_NODE, [&](const NodeRecord& trip) {
    latitude.Set(trip.latitude);
    longitude.Set(trip.longitude);
  });
  ExportGpsEnv(latitude.c_str(), longitude.c_str());
}

// A copy of the event node as it stands is the clip's own: later events for
// other clips never change it. The worker wakes at once, and the queue's
// keeper writes the entry. A full queue holds the clip for the keeper, which
// first lets go of entries whose files are gone and says whether it fits.
void QueueClip() {
  const EventRecord run = gState.SnapshotEventNode();
  const QueueAdd added = gUploadQueue.Add(run, run.video_name_fresh, std::time(nullptr));
  if (added == QueueAdd::kFull) {
    std::printf("upload %s: refused, the queue holds %zu clips\n",
                LogText(run.video_name.c_str()).c_str(), kUploadQueueBound);
  } else if (added == QueueAdd::kAdded && gPhoneLink.State() == 0) {
    // Nothing else would show the clip until the link is back.
    std::printf("upload %s: queued while the phone link is down; it goes when the link is back\n",
                LogText(run.video_name.c_str()).c_str());
  }
  gState.Wake(SLOT_UPLOAD).Notify();
}

// Only codes the upload worker serves go into its slot: one it would drop
// (event 12's acknowledgement, the single steps of events 16 to 19) must
// not displace a parking request waiting there.
void PostUploadCommand(uint32_t code) {
  if (code == MSG_PARKING_MODE) gState.PostCommand(SLOT_UPLOAD, code);
}

// "<name> is <what>" for the card and file events; the name is the RTOS's text.
void PrintNamed(const char* name, const char* what) {
  std::printf("%s is %s\n", LogText(name).c_str(), what);
}

// Carries out the event's row of the table; false for an id outside it.
bool Dispatch(uint32_t event_id, const char* text, json_object* payload) {
  switch (static_cast<RtosEventId>(event_id)) {
    // A clip whose file is missing waits while the card is out; the card
    // back makes every waiting clip due at once. A formatted card is in,
    // and a clip missing from it is gone.
    case EVENTNOTIFIER_RTOSEVENT_CARD_INSERTED:
      PrintNamed(text, "inserted");
      gUploadQueue.CardIn(true);
      gState.Wake(SLOT_UPLOAD).Notify();
      return true;
    case EVENTNOTIFIER_RTOSEVENT_CARD_REMOVED:
      PrintNamed(text, "removed");
      gUploadQueue.CardRemoved();
      return true;
    case EVENTNOTIFIER_RTOSEVENT_CARD_FORMATTED:
      PrintNamed(text, "formatted");
      gUploadQueue.CardIn(false);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_FILE_CREATED:
      PrintNamed(text, "created");
      return true;
    case EVENTNOTIFIER_RTOSEVENT_FILE_DELETED:
      PrintNamed(text, "deleted");
      return true;
    case EVENTNOTIFIER_RTOSEVENT_USRE_INFO:
      StoreUserInfo(payload);
      gState.PostCommand(SLOT_MESSAGE, MSG_ACKNOWLEDGE);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_SENSOR_INFO:
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_TIME_INFO:
      gState.PostCommand(SLOT_MESSAGE, MSG_ACKNOWLEDGE);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_CONNECTION_STATUS:
      StoreConnectionStatus(payload);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_ID_INFO:
      StoreNodeIds(payload);
      gState.PostCommand(SLOT_MESSAGE, MSG_ACKNOWLEDGE);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_DATA:
      StoreNodeData(payload, SHARED_TRIP_NODE);
      ExportTripNodePosition();
      gState.PostCommand(SLOT_MESSAGE, MSG_ACKNOWLEDGE);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_EVENT_NODE_DATA:
      StoreNodeData(payload, SHARED_EVENT_NODE);
      PostUploadCommand(MSG_ACKNOWLEDGE);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_USER_LOGIN:
      gState.PostCommand(SLOT_MESSAGE, MSG_USER_LOGIN);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_TRIP_INIT:
      gState.PostCommand(SLOT_MESSAGE, MSG_TRIP_INIT);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_CREATE_TRIP_NODE:
      gState.PostCommand(SLOT_MESSAGE, MSG_CREATE_TRIP_NODE);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_CREATE_TRIP_NODE_EVENT:
      PostUploadCommand(MSG_CREATE_TRIP_NODE_EVENT);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_UPLOAD:
      PostUploadCommand(MSG_TRIP_NODE_UPLOAD);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_MEDIA_UPLOAD:
      PostUploadCommand(MSG_MEDIA_UPLOAD);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_TRIP_NODE_UPLOAD_STATUS:
      PostUploadCommand(MSG_TRIP_NODE_UPLOAD_STATUS);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_UPLOAD_ALL:
      QueueClip();
      return true;
    case EVENTNOTIFIER_RTOSEVENT_UPLOAD_PROGRESS:
      gState.PostCommand(SLOT_MESSAGE, UPLOAD_PROGRESS_EVENT_VALUE);
      return true;
    case EVENTNOTIFIER_RTOSEVENT_PARKING_MODE:
      StoreParkingReport(payload);
      PostUploadCommand(MSG_PARKING_MODE);
      return true;
  }
  return false;  // an id outside the table
}

}  // namespace

namespace {

constexpr int64_t kLinkRetryMs = 1000;

// Under a watchdog the camera may start the daemon before the RTOS offers
// its link: giving up would only get the daemon killed and started again
// until the RTOS is there, so it waits, trying once a second. Each attempt
// beats with the worker bound, so an attempt that hangs still counts as a
// hang. Without a watchdog nothing restarts the daemon, and the thread ends
// as it always has.
bool InitNotifier() {
  if (AmbaEventNotify_Init() >= 0) return true;
  std::puts("@@ Fail to do AmbaEventNotify_Init()");
  if (ServiceWatchdogIntervalMs() == 0) return false;
  std::puts("Waiting for the RTOS event link; trying again every second");
  SetEventLinkState(kEventLinkWaiting);
  do {
    Heartbeat(kBeatEventLink);
    SleepMs(kLinkRetryMs);
    Heartbeat(kBeatEventLink);
  } while (AmbaEventNotify_Init() < 0);
  std::puts("The RTOS event link is up");
  return true;
}

// The event thread waits in the notifier for as long as the RTOS is quiet,
// and counts as alive there; while an event is handled it must come back
// within the worker bound, or it hangs.
void WatchedEvent(uint32_t event_id, const char* payload, int32_t length, uint32_t reserved) {
  Heartbeat(kBeatEventLink);
  cbEvent(event_id, payload, length, reserved);
  HeartbeatAliveUntilStopped(kBeatEventLink);
}

}  // namespace

// When the link ends or never comes up the event thread says so and is no
// longer alive for the watchdog; main, told at once, has a service manager
// restart a daemon that can no longer hear the RTOS.
void* EventLoopThread(void* /*arg*/) {
  Heartbeat(kBeatEventLink);
  if (InitNotifier()) {
    SetEventLinkState(kEventLinkUp);
    std::atexit(ReleaseNotifierAtExit);
    (void)AmbaEventNotifier_Reg_cbEvent(WatchedEvent, 0);
    HeartbeatAliveUntilStopped(kBeatEventLink);
    (void)AmbaEventNotifier_ExecEventProcess();
  }
  HeartbeatStop(kBeatEventLink);
  SetEventLinkState(kEventLinkEnded);
  return nullptr;
}

void cbEvent(uint32_t event_id, const char* payload, int32_t length, uint32_t /*reserved*/) {
  // The payload need not end in a NUL: never look past the given length.
  std::size_t bound = (payload && length > 0) ? static_cast<std::size_t>(length) : 0;
  std::string text(payload ? payload : "", bound ? strnlen(payload, bound) : 0);
  JsonPtr parsed(json_tokener_parse(text.c_str()));

  // An event's lines, its hex dump and its closing empty line stay together:
  // a worker's line must not land inside them. stdout's lock is taken before
  // the state lock here; nobody prints while holding the state lock, so the
  // two are never taken in the other order.
  flockfile(stdout);
  const char* announced = AnnouncedLine(event_id);
  if (announced) std::puts(announced);
  if (announced && length == 0) {
    std::printf("Invalid event param, length is %d\n", length);
  } else if (!Dispatch(event_id, text.c_str(), parsed.get())) {
    std::printf("%s: unknown event 0x%08x\n", "cbEvent", event_id);
    DumpHex(reinterpret_cast<const unsigned char*>(payload), payload ? length : 0);
  }
  std::putchar('\n');
  funlockfile(stdout);
}

void DumpHex(const unsigned char* data, int32_t length) {
  flockfile(stdout);  // also whole when called on its own
  std::putchar('\n');
  std::printf("data length: %d\n", length);
  // The first line holds 17 bytes (positions 0 to 16): the break comes after
  // every position that is a non-zero multiple of 16. Log readers expect it.
  for (int32_t i = 0; i < length; ++i) {
    std::printf("%02x ", data[i]);
    if (i % 16 == 0 && i != 0) std::putchar('\n');
  }
  std::putchar('\n');
  funlockfile(stdout);
}

#include "rtos/payloads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "core/link_generation.h"

namespace {

// The text of parent.member (any JSON type gives its JSON text), or null when
// the parent or the member is missing or the member is JSON null. A missing
// value leaves its field as it was.
const char* MemberText(json_object* parent, const char* member) {
  json_object* value = nullptr;
  if (parent == nullptr || !json_object_object_get_ex(parent, member, &value)) return nullptr;
  return value ? json_object_get_string(value) : nullptr;
}

json_object* MemberObject(json_object* parent, const char* member) {
  json_object* value = nullptr;
  if (parent == nullptr || !json_object_object_get_ex(parent, member, &value)) return nullptr;
  return json_object_is_type(value, json_type_object) ? value : nullptr;
}

// Sensor, time and status texts: a longer one is cut at the field's width
// (never inside a UTF-8 character).
template <std::size_t W>
void StoreMember(TextField<W>* field, json_object* parent, const char* member) {
  if (const char* text = MemberText(parent, member)) field->Set(text);
}

// Names, URLs, ids and account values are used whole or not at all: a cut
// one names another file, endpoint or account. One that does not fit is
// refused with a line naming it, and leaves its field empty, so that what
// follows fails clearly instead of using an earlier event's value.
template <std::size_t W>
void StoreWhole(TextField<W>* field, const char* text, const char* object, const char* member) {
  if (field->SetWhole(text)) return;
  std::printf("refused %s%s%s: %zu bytes, room for %zu\n", object ? object : "", object ? "." : "",
              member, std::strlen(text), TextField<W>::kCapacity);
}

template <std::size_t W>
void StoreWholeMember(TextField<W>* field, json_object* parent, const char* object,
                      const char* member) {
  if (const char* text = MemberText(parent, member)) StoreWhole(field, text, object, member);
}

// Node events carry short placeholders ("", "none") where they have no real
// trip id or video name yet; those must not replace the last real value.
template <std::size_t W>
void StoreIfLongerThan5(TextField<W>* field, json_object* parent, const char* object,
                        const char* member) {
  const char* text = MemberText(parent, member);
  if (text && std::strlen(text) > 5) StoreWhole(field, text, object, member);
}

}  // namespace

void StoreUserInfo(json_object* payload) {
  json_object* url = MemberObject(payload, "url");
  json_object* user = MemberObject(payload, "user");
  EditAccount([&](const AccountFields& account) {
    StoreWholeMember(&account.auth_base, url, "url", "auth_base");
    StoreWholeMember(&account.api_base, url, "url", "api");
    StoreWholeMember(&account.user_email, user, "user", "id");
    StoreWholeMember(&account.user_password, user, "user", "password");
    StoreWholeMember(&account.serial, user, "user", "device_sn");
  });
}

void StoreConnectionStatus(json_object* payload) {
  const char* status = MemberText(payload, "status");
  int32_t state = 0;
  if (status && std::strcmp(status, "1") == 0) state = 1;
  if (status && std::strcmp(status, "2") == 0) state = 2;
  gConnectionState.store(state);
  NoteLinkState(state);
  static const char* const kLines[] = {"Not Device Connected", "BT Device Connected",
                                       "WiFi Device Connected"};
  std::puts(kLines[state]);
}

void StoreNodeIds(json_object* payload) {
  json_object* node = MemberObject(payload, "node");
  EditNode(SHARED_EVENT_NODE, [&](NodeRecord& event) {
    StoreWholeMember(&event.trip_id, node, "node", "trip_init_id");
    StoreWholeMember(&event.event_node_id, node, "node", "event_node_id");
    StoreWholeMember(&event.incident_report_id, node, "node", "incident_report_id");
  });
}

void StoreNodeData(json_object* payload, SharedNode which) {
  json_object* trip = MemberObject(payload, "trip");
  json_object* node = MemberObject(payload, "node");
  json_object* video = MemberObject(payload, "video");
  json_object* time = MemberObject(payload, "time");
  json_object* sensor = MemberObject(payload, "sensor");
  json_object* gyro = MemberObject(payload, "gyro");
  EditNode(which, [&](NodeRecord& record) {
    StoreIfLongerThan5(&record.trip_id, trip, "trip", "id");
    // A new trip ("num" exactly "0") has no incident report yet.
    const char* num = MemberText(trip, "num");
    if (num && std::strcmp(num, "0") == 0) record.incident_report_id.Clear();
    StoreMember(&record.node_status, node, "status");
    StoreWholeMember(&record.node_seq, node, "node", "id");
    StoreWholeMember(&record.node_type, node, "node", "type");
    StoreIfLongerThan5(&record.video_name, video, "video", "name");
    const char* size = MemberText(video, "size");
    if (size && std::strcmp(size, "0") != 0) record.video_size.Set(size);
    StoreMember(&record.incident_time, time, "incident_time");
    StoreMember(&record.daylight, time, "daylight");
    StoreMember(&record.time_offset, time, "offset");
    StoreMember(&record.latitude, sensor, "lat");
    StoreMember(&record.longitude, sensor, "lon");
    StoreMember(&record.altitude, sensor, "alt");
    StoreMember(&record.speed, sensor, "speed");
    StoreMember(&record.speed_unit, sensor, "speed_unit");
    StoreMember(&record.speed_mph, sensor, "speed_mph");
    StoreMember(&record.direction, sensor, "dir");
    StoreMember(&record.gyro_x, gyro, "x");
    StoreMember(&record.gyro_y, gyro, "y");
    StoreMember(&record.gyro_z, gyro, "z");
  });
}

void StoreParkingReport(json_object* payload) {
  EditNode(SHARED_EVENT_NODE, [&](NodeRecord& event) {
    StoreWholeMember(&event.camera_id, payload, nullptr, "Id");
    StoreMember(&event.latitude, payload, "latitude");
    StoreMember(&event.longitude, payload, "longitude");
    StoreMember(&event.incident_time, payload, "dateTime");
    StoreMember(&event.mode, payload, "mode");
  });
}

namespace {

// glibc's setenv keeps every value it was ever given, so a daemon that
// exports a new position with each trip node for years would grow without
// bound. Each variable is instead one entry of fixed size, put into the
// environment once and rewritten in place: the name part never changes, so
// a reader elsewhere that only compares names is never disturbed.
struct GpsVariable {
  const char* name;
  char entry[sizeof "QX_ENV_VIDEO_UPLOAD_GPS_LAT=" + decltype(NodeRecord::latitude)::kCapacity];
  bool placed;
};

GpsVariable gGpsLatitude = {"QX_ENV_VIDEO_UPLOAD_GPS_LAT", {}, false};
GpsVariable gGpsLongitude = {"QX_ENV_VIDEO_UPLOAD_GPS_LON", {}, false};

void ExportOne(GpsVariable* variable, const char* value) {
  std::snprintf(variable->entry, sizeof variable->entry, "%s=%s", variable->name, value);
  if (!variable->placed) variable->placed = putenv(variable->entry) == 0;
  // Should the environment have no room for it, setenv still sets the value.
  if (!variable->placed) (void)setenv(variable->name, value, 1);
}

}  // namespace

void PrepareGpsEnv() {
  std::lock_guard<std::mutex> lock(gEnvMutex);
  for (GpsVariable* variable : {&gGpsLatitude, &gGpsLongitude}) {
    const char* inherited = getenv(variable->name);
    ExportOne(variable, inherited ? inherited : "");
  }
}

void ExportGpsEnv(const char* latitude, const char* longitude) {
  std::lock_guard<std::mutex> lock(gEnvMutex);
  ExportOne(&gGpsLatitude, latitude);
  ExportOne(&gGpsLongitude, longitude);
}

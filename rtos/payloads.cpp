#include "rtos/payloads.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/phone_link.h"

namespace {

// The text of parent.member (any JSON type gives its JSON text; a string's
// length is json-c's, NULs inside included), or none when the parent or the
// member is missing or the member is JSON null. A missing value leaves its
// field as it was.
std::optional<std::string_view> MemberText(json_object* parent, const char* member) {
  json_object* value = nullptr;
  if (parent == nullptr || !json_object_object_get_ex(parent, member, &value) || !value) {
    return std::nullopt;
  }
  if (json_object_is_type(value, json_type_string)) {
    return std::string_view(json_object_get_string(value),
                            static_cast<std::size_t>(json_object_get_string_len(value)));
  }
  const char* text = json_object_get_string(value);
  if (text == nullptr) return std::nullopt;
  return std::string_view(text);
}

json_object* MemberObject(json_object* parent, const char* member) {
  json_object* value = nullptr;
  if (parent == nullptr || !json_object_object_get_ex(parent, member, &value)) return nullptr;
  return json_object_is_type(value, json_type_object) ? value : nullptr;
}

// The refusal lines of one event, printed once its edit is done: no line is
// printed while the state lock is held.
class RefusalLines {
 public:
  __attribute__((format(printf, 2, 3))) void Add(const char* fmt, ...) {
    char line[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    lines_ += line;
    lines_ += '\n';
  }
  void Print() const { std::fputs(lines_.c_str(), stdout); }

 private:
  std::string lines_;
};

// Sensor, time and status texts: a longer one is cut at the field's width
// (never inside a UTF-8 character), as is one at a NUL inside it.
template <std::size_t W>
void StoreMember(TextField<W>* field, json_object* parent, const char* member) {
  if (const auto text = MemberText(parent, member)) field->Set(text->substr(0, text->find('\0')));
}

// Names, URLs, ids and account values are used whole or not at all: a cut
// one names another file, endpoint or account. One that does not fit, or
// that holds a NUL (where a C string would end it early), is refused with a
// line naming it, and leaves its field empty, so that what follows fails
// clearly instead of using an earlier event's value.
template <std::size_t W>
void StoreWhole(TextField<W>* field, std::string_view text, const char* object, const char* member,
                RefusalLines* refusals) {
  const char* dot = object ? "." : "";
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    field->Set("");
    refusals->Add("refused %s%s%s: NUL byte at %zu", object ? object : "", dot, member, nul);
    return;
  }
  if (field->SetWhole(text)) return;
  refusals->Add("refused %s%s%s: %zu bytes, room for %zu", object ? object : "", dot, member,
                text.size(), TextField<W>::kCapacity);
}

template <std::size_t W>
void StoreWholeMember(TextField<W>* field, json_object* parent, const char* object,
                      const char* member, RefusalLines* refusals) {
  if (const auto text = MemberText(parent, member)) {
    StoreWhole(field, *text, object, member, refusals);
  }
}

// Node events carry short placeholders ("", "none") where they have no real
// trip id or video name yet; those must not replace the last real value.
template <std::size_t W>
void StoreIfLongerThan5(TextField<W>* field, json_object* parent, const char* object,
                        const char* member, RefusalLines* refusals) {
  const auto text = MemberText(parent, member);
  if (text && text->size() > 5) StoreWhole(field, *text, object, member, refusals);
}

}  // namespace

void StoreUserInfo(json_object* payload) {
  json_object* url = MemberObject(payload, "url");
  json_object* user = MemberObject(payload, "user");
  RefusalLines refusals;
  gState.EditAccount([&](Account& account) {
    StoreWholeMember(&account.auth_base, url, "url", "auth_base", &refusals);
    StoreWholeMember(&account.api_base, url, "url", "api", &refusals);
    StoreWholeMember(&account.user_email, user, "user", "id", &refusals);
    StoreWholeMember(&account.user_password, user, "user", "password", &refusals);
    StoreWholeMember(&account.serial, user, "user", "device_sn", &refusals);
  });
  refusals.Print();
}

void StoreConnectionStatus(json_object* payload) {
  const auto status = MemberText(payload, "status");
  int32_t state = 0;
  if (status && *status == "1") state = 1;
  if (status && *status == "2") state = 2;
  gPhoneLink.Report(state);
  static const char* const kLines[] = {"Not Device Connected", "BT Device Connected",
                                       "WiFi Device Connected"};
  std::puts(kLines[state]);
}

void StoreNodeIds(json_object* payload) {
  json_object* node = MemberObject(payload, "node");
  RefusalLines refusals;
  gState.EditNode(SHARED_EVENT_NODE, [&](NodeRecord& event) {
    StoreWholeMember(&event.trip_id, node, "node", "trip_init_id", &refusals);
    StoreWholeMember(&event.event_node_id, node, "node", "event_node_id", &refusals);
    StoreWholeMember(&event.incident_report_id, node, "node", "incident_report_id", &refusals);
  });
  refusals.Print();
}

void StoreNodeData(json_object* payload, SharedNode which) {
  json_object* trip = MemberObject(payload, "trip");
  json_object* node = MemberObject(payload, "node");
  json_object* video = MemberObject(payload, "video");
  json_object* time = MemberObject(payload, "time");
  json_object* sensor = MemberObject(payload, "sensor");
  json_object* gyro = MemberObject(payload, "gyro");
  RefusalLines refusals;
  gState.EditNode(which, [&](NodeRecord& record) {
    StoreIfLongerThan5(&record.trip_id, trip, "trip", "id", &refusals);
    // A new trip ("num" exactly "0") has no incident report yet.
    const auto num = MemberText(trip, "num");
    if (num && *num == "0") record.incident_report_id.Clear();
    StoreMember(&record.node_status, node, "status");
    StoreWholeMember(&record.node_seq, node, "node", "id", &refusals);
    StoreWholeMember(&record.node_type, node, "node", "type", &refusals);
    StoreIfLongerThan5(&record.video_name, video, "video", "name", &refusals);
    const auto name = MemberText(video, "name");
    record.video_name_fresh = name && name->size() > 5 && record.video_name.view() == *name;
    const auto size = MemberText(video, "size");
    // A cut size is another size: 20 nines would become 15.
    if (size && *size != "0") StoreWhole(&record.video_size, *size, "video", "size", &refusals);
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
  refusals.Print();
}

void StoreParkingReport(json_object* payload) {
  RefusalLines refusals;
  gState.EditNode(SHARED_EVENT_NODE, [&](NodeRecord& event) {
    StoreWholeMember(&event.camera_id, payload, nullptr, "Id", &refusals);
    StoreMember(&event.latitude, payload, "latitude");
    StoreMember(&event.longitude, payload, "longitude");
    StoreMember(&event.incident_time, payload, "dateTime");
    StoreMember(&event.mode, payload, "mode");
  });
  refusals.Print();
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

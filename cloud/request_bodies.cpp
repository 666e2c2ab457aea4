#include "cloud/request_bodies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/json_ptr.h"
#include "core/byte_count.h"
#include "core/log_text.h"

namespace {

// json-c copies the member name and takes ownership of the value. A parent
// that could not be allocated takes nothing, so a failed allocation leaves a
// smaller body instead of a crash.
void AddMember(json_object* parent, const char* name, json_object* value) {
  if (parent == nullptr) {
    json_object_put(value);
    return;
  }
  json_object_object_add(parent, name, value);
}

void AddString(json_object* parent, const char* name, const char* text) {
  AddMember(parent, name, json_object_new_string(text ? text : ""));
}

void AddInt(json_object* parent, const char* name, int32_t value) {
  AddMember(parent, name, json_object_new_int(value));
}

void AddInt64(json_object* parent, const char* name, int64_t value) {
  AddMember(parent, name, json_object_new_int64(value));
}

void AddTrue(json_object* parent, const char* name) {
  AddMember(parent, name, json_object_new_boolean(1));
}

void AddObject(json_object* parent, const char* name, JsonPtr child) {
  AddMember(parent, name, child.release());
}

JsonPtr NewObject() { return JsonPtr(json_object_new_object()); }

std::string Serialise(const JsonPtr& root) {
  const char* text = root ? json_object_to_json_string(root.get()) : nullptr;
  return text ? std::string(text) : std::string("{}");
}

JsonPtr NewSpeed(const NodeRecord& node) {
  JsonPtr speed = NewObject();
  AddString(speed.get(), "value", node.speed.c_str());
  AddString(speed.get(), "unit", node.speed_unit.c_str());
  return speed;
}

// Shared by the trip init and the upload init.
JsonPtr NewEventData(const NodeRecord& node) {
  JsonPtr event_data = NewObject();
  AddString(event_data.get(), "latitude", node.latitude.c_str());
  AddString(event_data.get(), "longitude", node.longitude.c_str());
  AddString(event_data.get(), "gyro", FormatGyroText(node).c_str());
  AddObject(event_data.get(), "speed", NewSpeed(node));
  AddInt(event_data.get(), "direction", ParseLeadingInt(node.direction.c_str()));
  return event_data;
}

// The event-data family sends daylight as the constant true, whatever the
// record holds, and the offset as a number (the node requests send both texts).
void AddTimeMembers(json_object* root, const NodeRecord& node) {
  AddTrue(root, "daylight");
  AddInt(root, "time_offset", ParseLeadingInt(node.time_offset.c_str()));
}

}  // namespace

int32_t ParseLeadingInt(const char* text) {
  if (text == nullptr) return 0;
  long value = std::strtol(text, nullptr, 10);  // base 10: no "0x", no octal
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

const char* AttributesForNodeType(const char* node_type) {
  static const char* const kNamed[] = {"MayDay", "Emergency", "FNOL-Report", "Favorite"};
  for (const char* name : kNamed) {
    if (node_type != nullptr && std::strcmp(node_type, name) == 0) return name;
  }
  return "Trip-Node";
}

TextField<64> FormatGyroText(const NodeRecord& node) {
  TextField<64> gyro;
  gyro.Format("%s %s %s", node.gyro_x.c_str(), node.gyro_y.c_str(), node.gyro_z.c_str());
  return gyro;
}

bool IsJsonNumber(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > from;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < text.size() && text[at] == '.' && (++at, !digits())) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == text.size();
}

namespace {

// The bare values of the sensor text are the RTOS's texts: one that is no
// JSON number would write JSON of its own into the text, so it is left out,
// as an empty field is, with a line.
template <std::size_t W>
const char* BareNumber(const char* name, const TextField<W>& field) {
  if (field.view().empty() || IsJsonNumber(field.view())) return field.c_str();
  std::printf("===> refused sensor %s \"%s\": no number\n", name, LogText(field.c_str()).c_str());
  return "";
}

}  // namespace

TextField<256> FormatSensorText(const NodeRecord& node) {
  // One after the other, so that the lines come in the text's order.
  const char* altitude = BareNumber("altitude", node.altitude);
  const char* latitude = BareNumber("latitude", node.latitude);
  const char* direction = BareNumber("direction", node.direction);
  const char* longitude = BareNumber("longitude", node.longitude);
  TextField<256> sensor;
  sensor.Format(
      "{\"gyro\":\"%s %s %s\",\"speed\":{\"kmh\":\"%s\",\"mph\":\"%s\"},"
      "\"altitude\":%s,\"latitude\":%s,\"direction\":%s,\"longitude\":%s}",
      node.gyro_x.c_str(), node.gyro_y.c_str(), node.gyro_z.c_str(), node.speed.c_str(),
      node.speed_mph.c_str(), altitude, latitude, direction, longitude);
  return sensor;
}

// Both parts are bounded so that the joined text always fits.
void FormatFullUrl(BoundedText<kFullUrlCapacity>& full_url, std::string_view base,
                   std::string_view key) {
  std::string joined;
  joined.reserve(base.size() + 1 + key.size());
  joined.append(base).append("/").append(key);
  full_url.SetWhole(joined);
}

std::string BuildUserLoginBody(const char* email, const char* password) {
  JsonPtr root = NewObject();
  AddString(root.get(), "email", email);
  AddString(root.get(), "password", password);
  return Serialise(root);
}

// "cameraId" carries the device serial; the camera id that came with the
// parking event only shows in the entry line.
std::string BuildParkingModeBody(const NodeRecord& node, const char* serial) {
  JsonPtr root = NewObject();
  AddString(root.get(), "cameraId", serial);
  AddString(root.get(), "latitude", node.latitude.c_str());
  AddString(root.get(), "longitude", node.longitude.c_str());
  AddString(root.get(), "dateTime", node.incident_time.c_str());
  AddString(root.get(), "mode", node.mode.c_str());
  return Serialise(root);
}

std::string BuildTripInitBody(const NodeRecord& node, const char* serial) {
  JsonPtr root = NewObject();
  AddString(root.get(), "incident_time", node.incident_time.c_str());
  AddObject(root.get(), "event_data", NewEventData(node));
  AddTimeMembers(root.get(), node);
  AddString(root.get(), "device_serial", serial);
  AddString(root.get(), "attributes", node.node_type.c_str());
  return Serialise(root);
}

// A single object under "trip_nodes", not an array, despite the plural.
std::string BuildTripNodeBody(const NodeRecord& node, const char* serial, int32_t node_number) {
  JsonPtr trip_node = NewObject();
  AddString(trip_node.get(), "status", "ACTIVE");
  AddString(trip_node.get(), "device_time", node.incident_time.c_str());
  AddString(trip_node.get(), "device_serial", serial);
  AddInt(trip_node.get(), "device_node_id", node_number);
  AddString(trip_node.get(), "node_type", node.node_type.c_str());
  AddString(trip_node.get(), "time_offset", node.time_offset.c_str());
  AddString(trip_node.get(), "daylight", node.daylight.c_str());
  AddString(trip_node.get(), "sensor", FormatSensorText(node).c_str());
  JsonPtr root = NewObject();
  AddObject(root.get(), "trip_nodes", std::move(trip_node));
  return Serialise(root);
}

std::string BuildTripNodeUploadBody(const NodeRecord& node, const char* serial) {
  JsonPtr root = NewObject();
  AddString(root.get(), "trip_id", node.trip_id.c_str());
  AddString(root.get(), "incident_report_id", node.incident_report_id.c_str());
  AddString(root.get(), "incident_time", node.incident_time.c_str());
  AddObject(root.get(), "event_data", NewEventData(node));
  AddTimeMembers(root.get(), node);
  AddString(root.get(), "device_serial", serial);
  AddString(root.get(), "attributes", node.attributes.c_str());
  return Serialise(root);
}

std::string BuildUploadStatusBody(const EventRecord& node, const char* serial) {
  JsonPtr root = NewObject();
  AddString(root.get(), "requestID", node.targets.request_id.c_str());
  AddString(root.get(), "nodeId", node.event_node_id.c_str());
  AddString(root.get(), "incidentReportId", node.incident_report_id.c_str());
  AddString(root.get(), "video_url", node.video_full_url.c_str());
  AddString(root.get(), "map_file_url", node.map_full_url.c_str());
  // A video may be longer than 2 GiB: its size is sent whole, as a 64-bit
  // number. The media step posts no file shorter than this size; a text that
  // is no byte count sends 0, never a number read out of it.
  AddInt64(root.get(), "media_size", ParseByteCount(node.video_size.view()).value_or(0));
  AddString(root.get(), "videoUploadStatus", node.video_upload_status.c_str());
  AddString(root.get(), "mapFileUploadStatus", node.map_upload_status.c_str());
  AddString(root.get(), "device_serial", serial);
  return Serialise(root);
}

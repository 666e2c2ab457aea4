#include "queue/upload_entry_codec.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

constexpr std::string_view kMagic = "mrclip1\n";

// Every text an entry keeps, by the name its file gives it. `Entry` is const
// for the writing, not for the reading.
template <typename Entry, typename Visit>
void VisitTexts(Entry& entry, Visit&& visit) {
  auto& run = entry.run;
  visit("trip_id", run.trip_id);
  visit("trip_node_id", run.trip_node_id);
  visit("node_status", run.node_status);
  visit("event_node_id", run.event_node_id);
  visit("node_seq", run.node_seq);
  visit("incident_report_id", run.incident_report_id);
  visit("node_type", run.node_type);
  visit("attributes", run.attributes);
  visit("video_name", run.video_name);
  visit("video_size", run.video_size);
  visit("latitude", run.latitude);
  visit("longitude", run.longitude);
  visit("gyro_x", run.gyro_x);
  visit("gyro_y", run.gyro_y);
  visit("gyro_z", run.gyro_z);
  visit("speed", run.speed);
  visit("speed_mph", run.speed_mph);
  visit("speed_unit", run.speed_unit);
  visit("direction", run.direction);
  visit("altitude", run.altitude);
  visit("incident_time", run.incident_time);
  visit("daylight", run.daylight);
  visit("time_offset", run.time_offset);
  visit("video_upload_status", run.video_upload_status);
  visit("map_upload_status", run.map_upload_status);
  visit("camera_id", run.camera_id);
  visit("mode", run.mode);
  // What a stored clip's status update sends; presigned form values expire
  // and are asked for again.
  visit("request_id", run.targets.request_id);
  visit("video_url", run.targets.video_url);
  visit("video_key", run.targets.video_key);
  visit("map_url", run.targets.map_url);
  visit("map_key", run.targets.map_key);
}

template <typename Entry, typename Visit>
void VisitNumbers(Entry& entry, Visit&& visit) {
  visit("named", entry.named);
  visit("stored", entry.stored);
  visit("attempts", entry.attempts);
  visit("tries", entry.tries);
  visit("queued_at_s", entry.queued_at_s);
  visit("pause_s", entry.pause_s);
  visit("identity_known", entry.identity.known);
  visit("identity_size", entry.identity.size);
  visit("identity_device", entry.identity.device);
  visit("identity_inode", entry.identity.inode);
  visit("identity_modified_ns", entry.identity.modified_ns);
  visit("identity_changed_ns", entry.identity.changed_ns);
}

void Append(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->push_back(' ');
  out->append(std::to_string(value.size()));
  out->push_back('\n');
  out->append(value);
  out->push_back('\n');
}

std::string NumberText(bool flag) { return flag ? "1" : "0"; }
template <typename Number>
std::string NumberText(Number number) {
  return std::to_string(number);
}

template <typename Number>
bool ParseNumber(std::string_view text, Number* number) {
  if constexpr (std::is_same_v<Number, bool>) {
    if (text != "0" && text != "1") return false;
    *number = text == "1";
    return true;
  } else {
    Number parsed{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    *number = parsed;
    return true;
  }
}

// One "<name> <length>\n<bytes>\n" off the front of `bytes`.
bool NextValue(std::string_view* bytes, std::string_view* name, std::string_view* value) {
  const std::size_t space = bytes->find(' ');
  const std::size_t line_end = bytes->find('\n');
  if (space == std::string_view::npos || line_end == std::string_view::npos || space > line_end) {
    return false;
  }
  std::size_t length = 0;
  if (!ParseNumber(bytes->substr(space + 1, line_end - space - 1), &length)) return false;
  const std::size_t start = line_end + 1;
  if (bytes->size() - start < length + 1 || (*bytes)[start + length] != '\n') return false;
  *name = bytes->substr(0, space);
  *value = bytes->substr(start, length);
  bytes->remove_prefix(start + length + 1);
  return true;
}

}  // namespace

std::string EncodeUploadEntry(const UploadEntry& entry) {
  std::string out(kMagic);
  VisitTexts(entry, [&](std::string_view name, const auto& field) {
    if (!field.view().empty()) Append(&out, name, field.view());
  });
  VisitNumbers(entry,
               [&](std::string_view name, auto number) { Append(&out, name, NumberText(number)); });
  return out;
}

bool DecodeUploadEntry(std::string_view bytes, UploadEntry* entry, std::string* why) {
  if (bytes.substr(0, kMagic.size()) != kMagic) {
    *why = "no entry of this version";
    return false;
  }
  bytes.remove_prefix(kMagic.size());
  UploadEntry decoded;
  while (!bytes.empty()) {
    std::string_view name;
    std::string_view value;
    if (!NextValue(&bytes, &name, &value)) {
      *why = "a value cut short";
      return false;
    }
    bool known = false;
    bool whole = true;
    VisitTexts(decoded, [&](std::string_view field_name, auto& field) {
      if (field_name != name) return;
      known = true;
      whole = value.find('\0') == std::string_view::npos && field.SetWhole(value);
    });
    VisitNumbers(decoded, [&](std::string_view field_name, auto& number) {
      if (field_name != name) return;
      known = true;
      whole = ParseNumber(value, &number);
    });
    if (!known || !whole) {
      *why = std::string(known ? "refused " : "unknown value ") + std::string(name);
      return false;
    }
  }
  decoded.id = entry->id;
  *entry = std::move(decoded);
  return true;
}

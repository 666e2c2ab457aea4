#include "queue/upload_entry_codec.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

constexpr std::string_view kMagic = "mrclip1\n";

// Every value an entry keeps, by the name its file gives it, as one row
// each: the codec loops over the rows rather than repeating its code per
// field, which kept a copy of the reading and the writing for each of them.
struct TextRow {
  const char* name;
  std::string_view (*stored)(const UploadEntry& entry);
  bool (*store)(UploadEntry& entry, std::string_view text);  // whole or refused
};

template <auto Member>
constexpr TextRow NodeText(const char* name) {
  return TextRow{
      name,
      [](const UploadEntry& entry) { return (entry.run.*Member).view(); },
      [](UploadEntry& entry, std::string_view text) { return (entry.run.*Member).SetWhole(text); },
  };
}

// What a stored clip's status update sends; presigned form values expire
// and are asked for again.
template <auto Member>
constexpr TextRow TargetText(const char* name) {
  return TextRow{
      name,
      [](const UploadEntry& entry) { return (entry.run.targets.*Member).view(); },
      [](UploadEntry& entry, std::string_view text) {
        return (entry.run.targets.*Member).SetWhole(text);
      },
  };
}

constexpr TextRow kTextRows[] = {
    NodeText<&NodeRecord::trip_id>("trip_id"),
    NodeText<&NodeRecord::trip_node_id>("trip_node_id"),
    NodeText<&NodeRecord::node_status>("node_status"),
    NodeText<&NodeRecord::event_node_id>("event_node_id"),
    NodeText<&NodeRecord::node_seq>("node_seq"),
    NodeText<&NodeRecord::incident_report_id>("incident_report_id"),
    NodeText<&NodeRecord::node_type>("node_type"),
    NodeText<&NodeRecord::attributes>("attributes"),
    NodeText<&NodeRecord::video_name>("video_name"),
    NodeText<&NodeRecord::video_size>("video_size"),
    NodeText<&NodeRecord::latitude>("latitude"),
    NodeText<&NodeRecord::longitude>("longitude"),
    NodeText<&NodeRecord::gyro_x>("gyro_x"),
    NodeText<&NodeRecord::gyro_y>("gyro_y"),
    NodeText<&NodeRecord::gyro_z>("gyro_z"),
    NodeText<&NodeRecord::speed>("speed"),
    NodeText<&NodeRecord::speed_mph>("speed_mph"),
    NodeText<&NodeRecord::speed_unit>("speed_unit"),
    NodeText<&NodeRecord::direction>("direction"),
    NodeText<&NodeRecord::altitude>("altitude"),
    NodeText<&NodeRecord::incident_time>("incident_time"),
    NodeText<&NodeRecord::daylight>("daylight"),
    NodeText<&NodeRecord::time_offset>("time_offset"),
    NodeText<&NodeRecord::video_upload_status>("video_upload_status"),
    NodeText<&NodeRecord::map_upload_status>("map_upload_status"),
    NodeText<&NodeRecord::camera_id>("camera_id"),
    NodeText<&NodeRecord::mode>("mode"),
    TargetText<&UploadTargets::request_id>("request_id"),
    TargetText<&UploadTargets::video_url>("video_url"),
    TargetText<&UploadTargets::video_key>("video_key"),
    TargetText<&UploadTargets::map_url>("map_url"),
    TargetText<&UploadTargets::map_key>("map_key"),
};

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

struct NumberRow {
  const char* name;
  std::string (*text)(const UploadEntry& entry);
  bool (*parse)(UploadEntry& entry, std::string_view text);
};

template <auto Member>
constexpr NumberRow EntryNumber(const char* name) {
  return NumberRow{
      name,
      [](const UploadEntry& entry) { return NumberText(entry.*Member); },
      [](UploadEntry& entry, std::string_view text) { return ParseNumber(text, &(entry.*Member)); },
  };
}

template <auto Member>
constexpr NumberRow IdentityNumber(const char* name) {
  return NumberRow{
      name,
      [](const UploadEntry& entry) { return NumberText(entry.identity.*Member); },
      [](UploadEntry& entry, std::string_view text) {
        return ParseNumber(text, &(entry.identity.*Member));
      },
  };
}

constexpr NumberRow kNumberRows[] = {
    EntryNumber<&UploadEntry::named>("named"),
    EntryNumber<&UploadEntry::stored>("stored"),
    EntryNumber<&UploadEntry::attempts>("attempts"),
    EntryNumber<&UploadEntry::tries>("tries"),
    EntryNumber<&UploadEntry::queued_at_s>("queued_at_s"),
    EntryNumber<&UploadEntry::pause_s>("pause_s"),
    IdentityNumber<&ClipIdentity::known>("identity_known"),
    IdentityNumber<&ClipIdentity::size>("identity_size"),
    IdentityNumber<&ClipIdentity::modified_ns>("identity_modified_ns"),
    EntryNumber<&UploadEntry::attempts_started>("attempts_started"),
    EntryNumber<&UploadEntry::waited_ms>("waited_ms"),
};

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
  for (const TextRow& row : kTextRows) {
    const std::string_view text = row.stored(entry);
    if (!text.empty()) Append(&out, row.name, text);
  }
  for (const NumberRow& row : kNumberRows) Append(&out, row.name, row.text(entry));
  return out;
}

namespace {

// Whole or refused, as the file's name for the value goes.
enum class ValueRead { kUnknown, kRefused, kWhole };

ValueRead ReadValue(std::string_view name, std::string_view value, UploadEntry* entry) {
  for (const TextRow& row : kTextRows) {
    if (name != row.name) continue;
    const bool whole = value.find('\0') == std::string_view::npos && row.store(*entry, value);
    return whole ? ValueRead::kWhole : ValueRead::kRefused;
  }
  for (const NumberRow& row : kNumberRows) {
    if (name != row.name) continue;
    return row.parse(*entry, value) ? ValueRead::kWhole : ValueRead::kRefused;
  }
  return ValueRead::kUnknown;
}

}  // namespace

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
    const ValueRead read = ReadValue(name, value, &decoded);
    if (read != ValueRead::kWhole) {
      *why = std::string(read == ValueRead::kRefused ? "refused " : "unknown value ") +
             std::string(name);
      return false;
    }
  }
  decoded.id = entry->id;
  *entry = std::move(decoded);
  return true;
}

#include "queue/upload_entry_codec.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>

#include "base/json_ptr.h"

namespace {

// Every value an entry keeps, by its member's name, as one row each: the
// codec loops over the rows rather than repeating its code per field.
struct TextRow {
  // Goes into the file as it stands: renaming a row makes entries already stored unreadable, and a
  // space or newline in it would break NextValue's split.
  const char* name;
  std::string_view (*stored)(const UploadEntry& entry);
  bool (*store)(UploadEntry& entry, std::string_view text);  // whole or refused
};

template <auto Member>
constexpr TextRow NodeText(const char* name) {
  return TextRow{
      name,
      [](const UploadEntry& entry) { return (entry.node.*Member).view(); },
      [](UploadEntry& entry, std::string_view text) { return (entry.node.*Member).SetWhole(text); },
  };
}

// What a stored clip's status update sends; presigned form values expire
// and are asked for again.
template <auto Member>
constexpr TextRow TargetText(const char* name) {
  return TextRow{
      name,
      [](const UploadEntry& entry) { return (entry.node.targets.*Member).view(); },
      [](UploadEntry& entry, std::string_view text) {
        return (entry.node.targets.*Member).SetWhole(text);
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
    // The daemon's own words, shown by `mediarelay --queue`; any length.
    TextRow{
        "last_failure",
        [](const UploadEntry& entry) { return std::string_view(entry.last_failure); },
        [](UploadEntry& entry, std::string_view text) {
          entry.last_failure = std::string(text);
          return true;
        },
    },
};

// Room for a count read back: far above any real count (attempts are hours
// apart, and given up after days), far enough below the type's end that the
// worker's `+ 1` never overflows it.
constexpr std::int64_t kCountCeiling = 1 << 24;
// The same for times in seconds or milliseconds, which are added to and
// doubled: about 36,000 years of milliseconds.
constexpr std::int64_t kTimeCeiling = std::int64_t{1} << 50;

JsonPtr NumberJson(bool flag) { return JsonPtr(json_object_new_boolean(flag ? 1 : 0)); }
template <typename Number>
JsonPtr NumberJson(Number number) {
  return JsonPtr(json_object_new_int64(static_cast<std::int64_t>(number)));
}

// Whole or refused; `ceiling` clamps a count or a time into [0, ceiling]
// (0: no clamp, for values that are only compared).
template <typename Number>
bool ParseNumber(json_object* value, std::int64_t ceiling, Number* number) {
  if constexpr (std::is_same_v<Number, bool>) {
    if (!json_object_is_type(value, json_type_boolean)) return false;
    *number = json_object_get_boolean(value) != 0;
    return true;
  } else {
    if (!json_object_is_type(value, json_type_int)) return false;
    // json-c saturates a number past int64 at its end; the clamp or the
    // range check takes it from there.
    std::int64_t parsed = json_object_get_int64(value);
    if (ceiling > 0) parsed = std::clamp<std::int64_t>(parsed, 0, ceiling);
    if (parsed < std::numeric_limits<Number>::min() ||
        parsed > std::numeric_limits<Number>::max()) {
      return false;
    }
    *number = static_cast<Number>(parsed);
    return true;
  }
}

struct NumberRow {
  const char* name;
  bool flag;  // true or false rather than a number
  JsonPtr (*json)(const UploadEntry& entry);
  bool (*parse)(UploadEntry& entry, json_object* value);
};

template <auto Member, std::int64_t Ceiling = 0>
constexpr NumberRow EntryNumber(const char* name) {
  return NumberRow{
      name,
      std::is_same_v<std::decay_t<decltype(UploadEntry{}.*Member)>, bool>,
      [](const UploadEntry& entry) { return NumberJson(entry.*Member); },
      [](UploadEntry& entry, json_object* value) {
        return ParseNumber(value, Ceiling, &(entry.*Member));
      },
  };
}

template <auto Member>
constexpr NumberRow IdentityNumber(const char* name) {
  return NumberRow{
      name,
      std::is_same_v<std::decay_t<decltype(ClipIdentity{}.*Member)>, bool>,
      [](const UploadEntry& entry) { return NumberJson(entry.identity.*Member); },
      [](UploadEntry& entry, json_object* value) {
        return ParseNumber(value, 0, &(entry.identity.*Member));
      },
  };
}

constexpr NumberRow kNumberRows[] = {
    EntryNumber<&UploadEntry::named>("named"),
    EntryNumber<&UploadEntry::stored>("stored"),
    EntryNumber<&UploadEntry::node_created>("node_created"),
    // The members keep their first names, so that entries already on the
    // cameras' cards load as they are.
    EntryNumber<&UploadEntry::attempts_counted, kCountCeiling>("attempts"),
    EntryNumber<&UploadEntry::attempts_ended, kCountCeiling>("tries"),
    EntryNumber<&UploadEntry::attempts_started, kCountCeiling>("attempts_started"),
    EntryNumber<&UploadEntry::queued_at_s, kTimeCeiling>("queued_at_s"),
    EntryNumber<&UploadEntry::pause_s, kTimeCeiling>("pause_s"),
    EntryNumber<&UploadEntry::waited_ms, kTimeCeiling>("waited_ms"),
    EntryNumber<&UploadEntry::due_at_s, kTimeCeiling>("due_at_s"),
    IdentityNumber<&ClipIdentity::known>("identity_known"),
    IdentityNumber<&ClipIdentity::size>("identity_size"),
    IdentityNumber<&ClipIdentity::modified_ns>("identity_modified_ns"),
};

constexpr const char* kVersionMember = "version";

// Whole or refused, as the member's name goes; unknown names are skipped.
bool ReadMember(const char* name, json_object* value, UploadEntry* entry) {
  const std::string_view wanted(name);
  for (const TextRow& row : kTextRows) {
    if (wanted != row.name) continue;
    if (!json_object_is_type(value, json_type_string)) return false;
    const std::string_view text(json_object_get_string(value),
                                static_cast<std::size_t>(json_object_get_string_len(value)));
    return text.find('\0') == std::string_view::npos && row.store(*entry, text);
  }
  for (const NumberRow& row : kNumberRows) {
    if (wanted == row.name) return row.parse(*entry, value);
  }
  return true;
}

// The text as one JSON value. What follows a whole value is not looked at:
// the store never leaves a file torn or grown, and the call that finds where
// the value ended came after the oldest json-c the daemon builds with.
JsonPtr ParseWhole(std::string_view bytes, std::string* why) {
  std::unique_ptr<json_tokener, void (*)(json_tokener*)> tokener(json_tokener_new(),
                                                                 json_tokener_free);
  if (!tokener || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    *why = "not parsed";
    return nullptr;
  }
  JsonPtr parsed(
      json_tokener_parse_ex(tokener.get(), bytes.data(), static_cast<int>(bytes.size())));
  const json_tokener_error error = json_tokener_get_error(tokener.get());
  if (!parsed || error != json_tokener_success) {
    *why = std::string("not JSON (") +
           (error == json_tokener_continue ? "cut short" : json_tokener_error_desc(error)) + ")";
    return nullptr;
  }
  return parsed;
}

}  // namespace

std::string EncodeUploadEntry(const UploadEntry& entry) {
  JsonPtr object(json_object_new_object());
  json_object_object_add(object.get(), kVersionMember, json_object_new_int64(kUploadEntryVersion));
  for (const TextRow& row : kTextRows) {
    const std::string_view text = row.stored(entry);
    if (text.empty()) continue;
    json_object_object_add(object.get(), row.name,
                           json_object_new_string_len(text.data(), static_cast<int>(text.size())));
  }
  for (const NumberRow& row : kNumberRows) {
    json_object_object_add(object.get(), row.name, row.json(entry).release());
  }
  int flags = JSON_C_TO_STRING_PLAIN;
#ifdef JSON_C_TO_STRING_NOSLASHESCAPE
  // Where the json-c has it: "/" stays itself, so a clip's path reads as it is.
  flags |= JSON_C_TO_STRING_NOSLASHESCAPE;
#endif
  return json_object_to_json_string_ext(object.get(), flags);
}

EntryMember UploadEntryMember(std::string_view name) {
  for (const TextRow& row : kTextRows) {
    if (name == row.name) return EntryMember::kText;
  }
  for (const NumberRow& row : kNumberRows) {
    if (name == row.name) return row.flag ? EntryMember::kFlag : EntryMember::kNumber;
  }
  return EntryMember::kUnknown;
}

EntryDecode DecodeUploadEntry(std::string_view bytes, UploadEntry* entry, std::string* why) {
  const JsonPtr parsed = ParseWhole(bytes, why);
  if (!parsed) return EntryDecode::kRefused;
  if (!json_object_is_type(parsed.get(), json_type_object)) {
    *why = "not a JSON object";
    return EntryDecode::kRefused;
  }
  json_object* version = nullptr;
  if (!json_object_object_get_ex(parsed.get(), kVersionMember, &version) ||
      !json_object_is_type(version, json_type_int)) {
    *why = "no version";
    return EntryDecode::kRefused;
  }
  const std::int64_t number = json_object_get_int64(version);
  if (number > kUploadEntryVersion) {
    *why = "version " + std::to_string(number) + ", newer than this release's " +
           std::to_string(kUploadEntryVersion);
    return EntryDecode::kNewer;
  }
  if (number < kUploadEntryVersion) {
    *why = "unknown version " + std::to_string(number);
    return EntryDecode::kRefused;
  }
  UploadEntry decoded;
  json_object_object_foreach(parsed.get(), name, value) {
    if (!ReadMember(name, value, &decoded)) {
      *why = std::string("refused ") + name;
      return EntryDecode::kRefused;
    }
  }
  decoded.id = entry->id;
  *entry = std::move(decoded);
  return EntryDecode::kWhole;
}

#include "queue/previous_upload_entry.h"

#include <charconv>
#include <cstdint>

#include "base/json_ptr.h"
#include "queue/upload_entry_codec.h"

namespace {

constexpr std::string_view kMagic = "mrclip1\n";

bool ParseLength(std::string_view text, std::size_t* length) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *length);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// One "<name> <length>\n<bytes>\n" off the front of `bytes`.
bool NextValue(std::string_view* bytes, std::string_view* name, std::string_view* value) {
  const std::size_t space = bytes->find(' ');
  const std::size_t line_end = bytes->find('\n');
  if (space == std::string_view::npos || line_end == std::string_view::npos || space > line_end) {
    return false;
  }
  std::size_t length = 0;
  if (!ParseLength(bytes->substr(space + 1, line_end - space - 1), &length)) return false;
  const std::size_t start = line_end + 1;
  if (bytes->size() - start < length + 1 || (*bytes)[start + length] != '\n') return false;
  *name = bytes->substr(0, space);
  *value = bytes->substr(start, length);
  bytes->remove_prefix(start + length + 1);
  return true;
}

// The value as this release's JSON member holds it, or null. Unsigned
// values past the signed end keep their bits; the member's own check does
// the rest.
JsonPtr MemberJson(EntryMember kind, std::string_view text) {
  switch (kind) {
    case EntryMember::kText:
      return JsonPtr(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    case EntryMember::kFlag:
      if (text != "0" && text != "1") return nullptr;
      return JsonPtr(json_object_new_boolean(text == "1" ? 1 : 0));
    case EntryMember::kNumber: {
      const char* end = text.data() + text.size();
      std::int64_t number = 0;
      const auto as_signed = std::from_chars(text.data(), end, number);
      if (!text.empty() && as_signed.ec == std::errc() && as_signed.ptr == end) {
        return JsonPtr(json_object_new_int64(number));
      }
      std::uint64_t bits = 0;
      const auto parsed = std::from_chars(text.data(), end, bits);
      if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return nullptr;
      return JsonPtr(json_object_new_int64(static_cast<std::int64_t>(bits)));
    }
    case EntryMember::kUnknown:
      break;
  }
  return nullptr;
}

// Values the previous form kept that this release no longer keeps: a clip's
// device and inode numbers and its change time, which FAT and exFAT make up
// afresh when the card is read again. Skipped, so that the clip carries over
// with the identity it still has (its size and modification time).
bool Retired(std::string_view name) {
  return name == "identity_device" || name == "identity_inode" || name == "identity_changed_ns";
}

}  // namespace

bool CarryOverUploadEntry(std::string_view previous, std::string* payload, std::string* why) {
  if (previous.substr(0, kMagic.size()) != kMagic) {
    *why = "no entry of the previous format";
    return false;
  }
  previous.remove_prefix(kMagic.size());
  JsonPtr object(json_object_new_object());
  json_object_object_add(object.get(), "version", json_object_new_int64(kUploadEntryVersion));
  while (!previous.empty()) {
    std::string_view name;
    std::string_view value;
    if (!NextValue(&previous, &name, &value)) {
      *why = "a value cut short";
      return false;
    }
    const EntryMember kind = UploadEntryMember(name);
    if (kind == EntryMember::kUnknown && Retired(name)) {
      // Checked as the previous release checked it, then dropped.
      if (!MemberJson(EntryMember::kNumber, value)) {
        *why = "refused " + std::string(name);
        return false;
      }
      continue;
    }
    JsonPtr member = MemberJson(kind, value);
    if (!member) {
      *why = std::string(kind == EntryMember::kUnknown ? "unknown value " : "refused ") +
             std::string(name);
      return false;
    }
    json_object_object_add(object.get(), std::string(name).c_str(), member.release());
  }
  UploadEntry entry;
  if (DecodeUploadEntry(json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN),
                        &entry, why) != EntryDecode::kWhole) {
    return false;
  }
  *payload = EncodeUploadEntry(entry);
  return true;
}

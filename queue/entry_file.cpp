/*
 * Turns an entry's sequence and id into its file name and back; both numbers are zero-padded to 16
 * digits, so names have one fixed length and the parser can cut them at fixed offsets.
 */
#include "queue/entry_file.h"

#include <cinttypes>
#include <cstdio>

namespace {

constexpr std::string_view kNamePrefix = "entry-";
constexpr std::size_t kDigits = 16;

std::string Hex(std::uint64_t value) {
  char text[kDigits + 1];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

}  // namespace

bool ParseLowerHex(std::string_view text, std::uint64_t* value) {
  if (text.empty() || text.size() > kDigits) return false;
  std::uint64_t parsed = 0;
  for (char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    // Sixteen digits of 4 bits just fill the 64 bits, so no shift loses one: "1f" gives 1, then 16
    // + 15 = 31.
    parsed = parsed << 4 | static_cast<std::uint64_t>(digit);
  }
  *value = parsed;
  return true;
}

std::string EntryFileName(EntryName name) {
  return std::string(kNamePrefix) + Hex(name.sequence) + '-' + Hex(name.id);
}

bool ParseEntryFileName(std::string_view text, EntryName* name) {
  // The length (39) is tested first: the fixed offsets then stay inside the text, and a name with
  // a suffix is refused.
  if (text.size() != kNamePrefix.size() + 2 * kDigits + 1 ||
      text.substr(0, kNamePrefix.size()) != kNamePrefix ||
      text[kNamePrefix.size() + kDigits] != '-') {
    return false;
  }
  EntryName parsed;
  if (!ParseLowerHex(text.substr(kNamePrefix.size(), kDigits), &parsed.sequence) ||
      !ParseLowerHex(text.substr(kNamePrefix.size() + kDigits + 1), &parsed.id)) {
    return false;
  }
  *name = parsed;
  return true;
}

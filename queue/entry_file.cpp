/*
 * Builds and checks the bytes of a queue entry's file, and maps ids to file names and back.
 * EncodeEntryFile puts a fixed-width header before the payload, with one checksum over both;
 * DecodeEntryFile takes them apart, and the first check that fails decides the verdict. Headers
 * and names share Hex and ParseHex, so an id is spelled the same in both.
 */
#include "queue/entry_file.h"

#include <cinttypes>
#include <cstdio>

#include "queue/crc32.h"

namespace {

constexpr std::string_view kNamePrefix = "entry-";
// The header's bytes that the crc covers: all but the crc and the line end.
constexpr std::size_t kCoveredHeader = kEntryHeaderSize - 8 - 1;

std::string Hex(std::uint64_t value, int digits) {
  // Room for 16 digits, the most a 64-bit value needs, and the NUL. The width only pads: a value
  // with more digits would widen its field.
  char text[17];
  std::snprintf(text, sizeof text, "%0*" PRIx64, digits, value);
  return text;
}

// Exactly `text.size()` lowercase hex digits; the writer never emits others,
// so anything else is damage.
bool ParseHex(std::string_view text, std::uint64_t* value) {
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
    // "1f" gives 1, then 1 << 4 | 15 = 31. Callers pass 8 or 16 digits, so nothing is shifted out.
    parsed = parsed << 4 | static_cast<std::uint64_t>(digit);
  }
  *value = parsed;
  return true;
}

struct Header {
  std::uint64_t id = 0;
  std::uint64_t sequence = 0;
  std::uint64_t length = 0;
  std::uint64_t crc = 0;
};

// Needs a line of kEntryHeaderSize bytes, since line[at] is unchecked. The position runs from 8
// through 25, 42 and 51 to 60, where the line end must stand.
bool ParseHeader(std::string_view line, Header* header) {
  if (line.substr(0, kEntryMagic.size()) != kEntryMagic) return false;
  std::size_t at = kEntryMagic.size();
  const auto field = [&](std::size_t width, std::uint64_t* value) {
    if (line[at] != ' ') return false;
    const bool parsed = ParseHex(line.substr(at + 1, width), value);
    at += 1 + width;
    return parsed;
  };
  return field(16, &header->id) && field(16, &header->sequence) && field(8, &header->length) &&
         field(8, &header->crc) && line[at] == '\n';
}

}  // namespace

std::string EncodeEntryFile(EntryId id, std::uint64_t sequence, std::string_view payload) {
  std::string bytes(kEntryMagic);
  bytes += ' ' + Hex(id, 16) + ' ' + Hex(sequence, 16) + ' ' + Hex(payload.size(), 8) + ' ';
  // The space after the length is already in, so the first checksum covers 52 bytes, the same
  // kCoveredHeader the decoder uses.
  const std::uint32_t crc = Crc32(payload, Crc32(bytes));
  bytes += Hex(crc, 8) + '\n';
  bytes.append(payload);
  return bytes;
}

DecodedEntry DecodeEntryFile(std::string_view bytes, EntryId expected_id) {
  DecodedEntry decoded;
  if (bytes.size() < kEntryHeaderSize) {
    decoded.verdict = EntryVerdict::kShortHeader;
    return decoded;
  }
  Header header;
  if (!ParseHeader(bytes.substr(0, kEntryHeaderSize), &header)) {
    decoded.verdict = EntryVerdict::kUnknownHeader;
    return decoded;
  }
  const std::string_view rest = bytes.substr(kEntryHeaderSize);
  // Tested before the sizes, so an absurd length is reported as over the limit and not as a torn
  // file.
  if (header.length > kMaxEntryPayload) {
    decoded.verdict = EntryVerdict::kOverLimit;
  } else if (rest.size() < header.length) {
    decoded.verdict = EntryVerdict::kTorn;
  } else if (rest.size() > header.length) {
    // QueueStore reads at most one byte past the largest whole file, and that byte is enough to
    // end up here.
    decoded.verdict = EntryVerdict::kTrailingBytes;
  } else if (Crc32(rest, Crc32(bytes.substr(0, kCoveredHeader))) != header.crc) {
    decoded.verdict = EntryVerdict::kChecksumMismatch;
  } else if (header.id != expected_id) {
    // Compared only after the checksum, so a flipped bit in the id counts as damage, not as
    // another entry's file.
    decoded.verdict = EntryVerdict::kOtherId;
  } else {
    decoded.verdict = EntryVerdict::kWhole;
    decoded.sequence = header.sequence;
    decoded.payload = rest;
  }
  return decoded;
}

const char* EntryVerdictText(EntryVerdict verdict) {
  switch (verdict) {
    case EntryVerdict::kWhole:
      return "whole";
    case EntryVerdict::kShortHeader:
      return "shorter than its header";
    case EntryVerdict::kUnknownHeader:
      return "unknown header";
    case EntryVerdict::kOverLimit:
      return "length over the entry limit";
    case EntryVerdict::kTorn:
      return "shorter than its length";
    case EntryVerdict::kTrailingBytes:
      return "longer than its length";
    case EntryVerdict::kChecksumMismatch:
      return "checksum mismatch";
    case EntryVerdict::kOtherId:
      return "header names another entry";
  }
  return "unknown";
}

std::string EntryFileName(EntryId id) { return std::string(kNamePrefix) + Hex(id, 16); }

bool ParseEntryFileName(std::string_view name, EntryId* id) {
  // The size test comes first, so ParseHex sees exactly 16 digits and a name ending in ".corrupt"
  // is turned down.
  return name.size() == kNamePrefix.size() + 16 &&
         name.substr(0, kNamePrefix.size()) == kNamePrefix &&
         ParseHex(name.substr(kNamePrefix.size()), id);
}

/*
 * Recognises and decodes the earlier, framed form of entry file. The name parser yields an id,
 * which the decoder takes together with the file's bytes. The decoder tests size, header shape,
 * length, checksum and id in that order, and returns either the first failure as text or the
 * sequence and payload.
 */
#include "queue/previous_entry_file.h"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace {

constexpr std::string_view kNamePrefix = "entry-";
constexpr std::string_view kMagic = "mrqueue1";
// The header's bytes that the crc covers: all but the crc and the line end.
constexpr std::size_t kCoveredHeader = kPreviousHeaderSize - 8 - 1;

// Element n is the remainder of the single byte n, low bit first, so Crc32 advances a whole byte
// per lookup.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t value = byte;
    for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1u) ? 0xedb88320u : 0u);
    table[byte] = value;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc = 0) {
  // Inverting here undoes the inversion of the return, so passing a result back in continues the
  // sum: header and payload are covered without being joined.
  crc = ~crc;
  for (char c : bytes) crc = (crc >> 8) ^ kCrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xffu];
  return ~crc;
}

struct Header {
  std::uint64_t id = 0;
  std::uint64_t sequence = 0;
  std::uint64_t length = 0;
  std::uint64_t crc = 0;
};

// Indexes the line unchecked, so it needs all 61 header bytes: the fields end at 25, 42, 51 and
// 60, where the newline must stand.
bool ParseHeader(std::string_view line, Header* header) {
  if (line.substr(0, kMagic.size()) != kMagic) return false;
  std::size_t at = kMagic.size();
  const auto field = [&](std::size_t width, std::uint64_t* value) {
    if (line[at] != ' ') return false;
    const bool parsed = ParseLowerHex(line.substr(at + 1, width), value);
    at += 1 + width;
    return parsed;
  };
  return field(16, &header->id) && field(16, &header->sequence) && field(8, &header->length) &&
         field(8, &header->crc) && line[at] == '\n';
}

}  // namespace

std::string PreviousEntryFileName(EntryId id) {
  char text[6 + 16 + 1];
  std::snprintf(text, sizeof text, "entry-%016" PRIx64, id);
  return text;
}

bool ParsePreviousEntryFileName(std::string_view name, EntryId* id) {
  // Exactly 22 characters, against 39 for a name with a sequence, so neither parser accepts the
  // other's names.
  return name.size() == kNamePrefix.size() + 16 &&
         name.substr(0, kNamePrefix.size()) == kNamePrefix &&
         ParseLowerHex(name.substr(kNamePrefix.size()), id);
}

PreviousEntry DecodePreviousEntryFile(std::string_view bytes, EntryId expected_id) {
  PreviousEntry decoded;
  Header header;
  // Must come first: the subtractions below would wrap around on a shorter file.
  if (bytes.size() < kPreviousHeaderSize) {
    decoded.damage = "shorter than its header";
  } else if (!ParseHeader(bytes.substr(0, kPreviousHeaderSize), &header)) {
    decoded.damage = "unknown header";
  } else if (header.length > kMaxEntryPayload) {
    decoded.damage = "length over the entry limit";
  } else if (bytes.size() - kPreviousHeaderSize != header.length) {
    decoded.damage = bytes.size() - kPreviousHeaderSize < header.length ? "shorter than its length"
                                                                        : "longer than its length";
  } else if (Crc32(bytes.substr(kPreviousHeaderSize), Crc32(bytes.substr(0, kCoveredHeader))) !=
             header.crc) {
    decoded.damage = "checksum mismatch";
  } else if (header.id != expected_id) {
    decoded.damage = "header names another entry";
  } else {
    decoded.sequence = header.sequence;
    decoded.payload = bytes.substr(kPreviousHeaderSize);
  }
  return decoded;
}

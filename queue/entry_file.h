#pragma once
// One queue entry as its file holds it: a header line of fixed width, then
// the payload's bytes.
//
//   mrqueue1 <id> <sequence> <length> <crc>\n<payload>
//
// id and sequence are 16 lowercase hex digits, length and crc 8. The crc
// (CRC-32) covers the header up to it and the payload, so a flipped bit in
// the sequence or the length is caught as surely as one in the payload, and a
// file cut short or grown is caught by its length. The id repeats the file's
// name, so a file copied under another entry's name is not taken for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using EntryId = std::uint64_t;

// An entry is meant for the RTOS's values of one clip (under 1 KiB) and the
// ids and counts of its attempts; presigned upload targets expire, so an
// attempt asks for them again rather than keep them. 64 KiB leaves that room
// many times over and bounds what a start reads to the caller's entry bound
// times 64 KiB.
inline constexpr std::size_t kMaxEntryPayload = 64 * 1024;

inline constexpr std::string_view kEntryMagic = "mrqueue1";
inline constexpr std::size_t kEntryHeaderSize = 8 + 1 + 16 + 1 + 16 + 1 + 8 + 1 + 8 + 1;

// The file's whole bytes; `payload` is at most kMaxEntryPayload.
std::string EncodeEntryFile(EntryId id, std::uint64_t sequence, std::string_view payload);

enum class EntryVerdict {
  kWhole,
  kShortHeader,    // cut before its header ended
  kUnknownHeader,  // another magic or version, or a field that is no fixed-width hex
  kOverLimit,      // a length over kMaxEntryPayload
  kTorn,           // fewer payload bytes than its length
  kTrailingBytes,  // more bytes than its length
  kChecksumMismatch,
  kOtherId,  // its header names another entry than its file name
};

// Why a file that is not kWhole was set aside, for its log line.
const char* EntryVerdictText(EntryVerdict verdict);

struct DecodedEntry {
  EntryVerdict verdict = EntryVerdict::kUnknownHeader;
  std::uint64_t sequence = 0;
  std::string_view payload;  // a view into the decoded bytes; set when kWhole
};

DecodedEntry DecodeEntryFile(std::string_view bytes, EntryId expected_id);

// The file name of an entry comes from its id alone ("entry-" and 16 hex
// digits), never from an outside text; the parse takes exactly that shape.
std::string EntryFileName(EntryId id);
bool ParseEntryFileName(std::string_view name, EntryId* id);

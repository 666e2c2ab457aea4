#pragma once
// The entry files of the release before the JSON entries, read once to carry
// them over into this release's files (nothing writes them any more):
//
//   name: entry-<id>
//   file: mrqueue1 <id> <sequence> <length> <crc>\n<payload>
//
// id and sequence are 16 lowercase hex digits, length and crc 8. The crc
// (CRC-32, the IEEE polynomial) covers the header up to it and the payload.
// The sequence was given as this release gives it (the entry's first put,
// kept by a replace, continued after the highest at a start), so a carried
// entry keeps it, and its place among the others.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/entry_file.h"

inline constexpr std::size_t kPreviousHeaderSize = 8 + 1 + 16 + 1 + 16 + 1 + 8 + 1 + 8 + 1;
inline constexpr std::size_t kMaxPreviousEntryFile = kPreviousHeaderSize + kMaxEntryPayload;

std::string PreviousEntryFileName(EntryId id);
bool ParsePreviousEntryFileName(std::string_view name, EntryId* id);

struct PreviousEntry {
  const char* damage = nullptr;  // why the file is not whole; null when it is
  std::uint64_t sequence = 0;
  std::string_view payload;  // into the bytes decoded
};

// `expected_id` is the file name's: a file copied under another entry's name
// is not taken for it.
PreviousEntry DecodePreviousEntryFile(std::string_view bytes, EntryId expected_id);

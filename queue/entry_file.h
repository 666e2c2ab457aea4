#pragma once
// The names of the queue's entry files. An entry's file holds its payload
// alone (the queue's entries are JSON, versioned by their own "version"
// member): the store writes every file whole to a temporary name, fsyncs it
// and only then renames it into place, so a cut leaves no file torn. That
// makes the magic, length and checksum framing that once preceded the
// payload redundant: a cut can no longer leave a short or grown file, and the
// payload's own "version" says what it is. The checksum also caught a bit a
// failing card flipped; a flip now mostly breaks the JSON or a value's check
// (and the file is set aside), while one inside a digit goes unseen, which
// the card's own error correction and the clip's identity check stand
// against. Kept: the payload bound below (what a start may read), and in the
// file's name its place and id:
//
//   entry-<sequence>-<id>
//
// each 16 lowercase hex digits. The sequence is the entry's place in the
// queue (its first put; a replace keeps it, a restart continues after the
// highest), so a start can choose which entries to read from the names
// alone, without opening the others.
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

struct EntryName {
  std::uint64_t sequence = 0;
  EntryId id = 0;
};

inline bool operator<(const EntryName& a, const EntryName& b) {
  return a.sequence != b.sequence ? a.sequence < b.sequence : a.id < b.id;
}

// The name comes from the numbers alone, never from an outside text; the
// parse takes exactly that shape.
std::string EntryFileName(EntryName name);
bool ParseEntryFileName(std::string_view text, EntryName* name);

// Exactly `text.size()` (1 to 16) lowercase hex digits, the only ones the
// writers emit: anything else in a name or a header is not theirs.
bool ParseLowerHex(std::string_view text, std::uint64_t* value);

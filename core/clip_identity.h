#pragma once
// A video file's identity on the card, as an upload queue entry keeps it.
#include <cstdint>

// What the file was at the first attempt, as the card itself keeps it: every
// later attempt must find the same size and modification time. Device and
// inode numbers are no part of it: FAT and exFAT have none on the card, and
// Linux makes one up each time it reads the file's entry afresh (after the
// inode cache was dropped, or the card was out and back), so the unchanged
// clip would pass for another file. The change time neither: exFAT keeps
// none (exfat-fuse reports the modification time as it), and the kernel's
// FAT drivers derive it from the modification time at each read, so it
// says nothing more there and could move with a remount. Loop recording's
// overwrite is a new file of its own size and time. Within one open file the
// upload still compares device, inode and both times (VideoFileUnchanged).
struct ClipIdentity {
  bool known = false;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
};

inline bool operator==(const ClipIdentity& a, const ClipIdentity& b) {
  return a.known == b.known && a.size == b.size && a.modified_ns == b.modified_ns;
}
inline bool operator!=(const ClipIdentity& a, const ClipIdentity& b) { return !(a == b); }

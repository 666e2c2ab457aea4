#pragma once
// A video file's identity on the card, as an upload queue entry keeps it.
#include <cstdint>

// What the file was at the first attempt; every later attempt, and the last
// byte of each, must find the same file. ctime catches a rewrite in place
// that set the modification time back.
struct ClipIdentity {
  bool known = false;
  std::int64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
};

inline bool operator==(const ClipIdentity& a, const ClipIdentity& b) {
  return a.known == b.known && a.size == b.size && a.device == b.device && a.inode == b.inode &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}
inline bool operator!=(const ClipIdentity& a, const ClipIdentity& b) { return !(a == b); }

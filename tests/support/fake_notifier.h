#pragma once
// A stand-in for the event-notifier library that records the frames sent, so
// unit tests can check frame bytes without a socket.
#include <cstdint>
#include <string>
#include <vector>

struct SentRecord {
  uint32_t event_id;
  std::vector<unsigned char> bytes;
  uint32_t MessageId() const {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
  }
  std::string Text() const { return std::string(bytes.begin() + 4, bytes.end()); }
};

std::vector<SentRecord> TakeSentRecords();

#pragma once
// The simulator's end of the host link: it listens where the daemon will
// connect, sends event records, and prints every notification frame that
// comes back, one per line, while it waits for anything else.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/host/event_record.h"

// Every notification frame travels under this one event id.
constexpr uint32_t kNotifyEventId = 0x10000007;

using SimClock = std::chrono::steady_clock;

struct SimLink {
  int fd = -1;
  bool peer_closed = false;
  RecordDecoder decoder;
  // Message ids of printed frames that no expect has claimed yet, oldest first.
  std::deque<uint32_t> unclaimed;
};

// Removes a stale socket at `path` and listens there. Returns the listening
// fd, or -1 with the reason on stderr.
int ListenAt(const char* path);

// Waits for a connection from a peer that runs as our user or as root;
// others are turned away. Returns the connection, or -1 on an accept error.
int AcceptTrustedPeer(int listen_fd);

// Sends one event record, printing the frames that arrive meanwhile. False
// when the record could not be written whole.
bool SendEvent(SimLink& link, uint32_t event_id, const std::string& payload);

// Prints frames as they arrive until `deadline`.
void PumpFramesUntil(SimLink& link, SimClock::time_point deadline);

// Claims the oldest unclaimed frame with `message_id`, waiting for one until
// `deadline`. False on timeout or when the peer has closed.
bool AwaitFrame(SimLink& link, uint32_t message_id, SimClock::time_point deadline);

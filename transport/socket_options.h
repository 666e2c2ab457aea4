#pragma once
// What every connection's socket is given before it connects.
#include <curl/curl.h>

// A peer that stops acknowledging what was sent (a link that changed or
// went dark under the connection) ends the connection after this long,
// instead of after the kernel's retransmissions of about 15 minutes.
constexpr unsigned kUnacknowledgedLimitMs = 30000;

// The segment size a transfer asks for when full-size packets may be lost
// on the way (a link below 1500 bytes that drops the ICMP telling so).
constexpr int kSmallSegmentBytes = 1200;

// Per transfer: null, or what its new connections should be given.
struct SocketPlan {
  bool small_segments = false;
};

// Sets the socket callbacks on `curl`; `plan` (or null) must outlive the
// transfer. Every socket gets the unacknowledged limit.
void ApplySocketOptions(CURL* curl, const SocketPlan* plan);

// The bytes of the transfer's connection that the peer has not acknowledged
// yet, sent or still queued; -1 when the transfer has no connection now or
// the kernel cannot say. A form counts as delivered only once this is 0:
// the socket takes bytes long before the peer has them.
long UnacknowledgedBytes(CURL* curl);

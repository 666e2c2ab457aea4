#pragma once
// What every connection's socket is given before it connects.
#include <curl/curl.h>

// A peer that stops acknowledging what was sent (a link that changed or
// went dark under the connection) ends the connection after this long,
// instead of after the kernel's retransmissions of about 15 minutes. This is
// the JSON requests' limit, as long as their whole transfer may take; a
// media upload's socket gets its own (SocketPlan).
constexpr unsigned kUnacknowledgedLimitMs = 30000;

// The segment size a transfer asks for when full-size packets may be lost
// on the way (a link below 1500 bytes that drops the ICMP telling so).
constexpr int kSmallSegmentBytes = 1200;

// Per transfer: null, or what its new connections should be given.
struct SocketPlan {
  bool small_segments = false;
  unsigned unacknowledged_limit_ms = kUnacknowledgedLimitMs;
};

// Sets the socket callbacks on `curl`; `plan` (or null) must outlive the
// transfer. Every new socket gets the plan's unacknowledged limit
// (kUnacknowledgedLimitMs without a plan).
void ApplySocketOptions(CURL* curl, const SocketPlan* plan);

// The socket's unacknowledged limit (TCP_USER_TIMEOUT): set, and as the
// kernel holds it; false / 0 where the kernel has no such option. A reused
// connection keeps the limit of the transfer that opened it, so a transfer
// with another limit sets its own on the socket it got.
bool SetUnacknowledgedLimit(curl_socket_t socket, unsigned limit_ms);
unsigned UnacknowledgedLimitOf(curl_socket_t socket);

// The bytes of the transfer's connection that the peer has not acknowledged
// yet, sent or still queued; -1 when the transfer has no connection now or
// the kernel cannot say. A form counts as delivered only once this is 0:
// the socket takes bytes long before the peer has them.
long UnacknowledgedBytes(CURL* curl);

#pragma once
// What a media upload's transfer is watched by beyond libcurl's own
// counts: how much of the form the peer has acknowledged, through the
// transfer's own socket, which also gets the upload's limit on
// unacknowledged data.
#include <curl/curl.h>

#include <cstddef>

// Each header line of the answer notes how much of the form the peer has
// not acknowledged yet; the last note is the one at the final answer's end
// (after any "100 Continue"). -1: unknown.
struct AnswerWatch {
  CURL* curl = nullptr;
  long unacknowledged = -1;
};

// libcurl's header callback, with an AnswerWatch.
std::size_t WatchAnswerHeader(char* line, std::size_t size, std::size_t count, void* watch);

// The transfer whose socket the progress rule probes, and the limit on
// unacknowledged data its socket is to have. A reused connection was given
// the limit of the transfer that opened it: the first probe that finds the
// socket gives it this one.
struct TransferSocketWatch {
  CURL* curl = nullptr;
  unsigned limit_ms = 0;
  curl_socket_t limited = CURL_SOCKET_BAD;  // the socket given the limit
};

// The progress rule's probe (UnacknowledgedProbe), with a TransferSocketWatch.
long UnacknowledgedOf(void* watch);

// After the transfer: a connection kept for later requests goes back to the
// JSON requests' limit.
void RestoreRequestLimit(CURL* curl);

#pragma once
// TCP keepalive for every transfer, so that a link that vanished without a
// word (a phone that left, a half-open connection) is noticed by the socket
// instead of waited on.
#include <curl/curl.h>

// The first probe after 30 idle seconds, then one every 10: with the
// system's usual nine probes a dead peer shows within about two minutes,
// the same bound the upload's stall rule sets.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 10;

inline void ApplyTcpKeepAlive(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
}

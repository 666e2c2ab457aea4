#pragma once
// A cache of connections, TLS sessions and host names for each worker
// thread, so that a worker's transfers to a host reuse a live connection,
// and a new connection resumes the TLS session, instead of paying a TCP
// connect and a full handshake each time on a phone's slow link.
#include <curl/curl.h>

// Turns the caches on; main calls it once, after curl_global_init and before
// any worker starts. Without it (a unit test) every transfer keeps to itself,
// as libcurl does by default.
void StartConnectionShare();

// Lets one transfer use its thread's cache. Each transfer still has its own
// handle, time limit and verification: libcurl reuses a connection only for
// a transfer with the same TLS settings.
void ApplyConnectionShare(CURL* curl);

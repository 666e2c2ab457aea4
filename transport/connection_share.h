#pragma once
// A cache of connections, TLS sessions and host names for each worker
// thread, so that a worker's transfers to a host reuse a live connection,
// and a new connection resumes the TLS session, instead of paying a TCP
// connect and a full handshake each time on a phone's slow link.
//
// A cached connection is only worth reusing while it is sound, and libcurl
// cannot tell one that a network change killed from one that idles: so the
// cache is dropped before the next transfer when the phone link changed
// (core/phone_link.h) or when a transfer of the thread failed on the
// network, and a cached connection that holds bytes nobody asked for is
// closed before any transfer could take them as its answer.
#include <curl/curl.h>

// Turns the caches on; main calls it once, after curl_global_init and before
// any worker starts. Without it (a unit test) every transfer keeps to itself,
// as libcurl does by default.
void StartConnectionShare();

// Lets one transfer use its thread's cache. Each transfer still has its own
// handle, time limit and verification: libcurl reuses a connection only for
// a transfer with the same TLS settings.
void ApplyConnectionShare(CURL* curl);

// The calling thread's next transfer starts with an empty cache: no
// connection of a transfer that timed out, stalled or failed is reused.
void ForgetConnections();

// The socket callbacks (socket_options.h) keep the thread's list of open
// sockets, so that the cached ones can be looked at between transfers.
void NoteSocketOpened(curl_socket_t socket);
void NoteSocketClosed(curl_socket_t socket);

// The socket that carries `curl`'s transfer now: the one libcurl names
// (CURLINFO_ACTIVESOCKET), or, with a libcurl that names it only once the
// transfer is over, the thread's open socket whose two addresses and ports
// are the transfer's. CURL_SOCKET_BAD when none is known.
curl_socket_t FindTransferSocket(CURL* curl);

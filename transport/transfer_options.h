#pragma once
// The options every transfer of the daemon shares, set in one place.
#include <curl/curl.h>

#include "transport/response_buffer.h"

// The URL, verified TLS, no signals (two workers make transfers at once),
// TCP keepalive, the socket options (socket_options.h; the media upload
// sets its own plan afterwards), at most 60 s idle for a kept connection,
// the answer collected into `answer`, and the process's connection share. No redirect is followed.
// False when the transfer cannot be held to https: then it may not be made.
bool ApplyTransferOptions(CURL* curl, const char* url, ResponseBuffer* answer);

#pragma once
// A cap on the video upload's sending speed, so that an integrator can leave
// room on the phone's link for everything else it carries.
#include <curl/curl.h>

// Reads a rate in bytes per second: digits only, within curl_off_t. False
// for anything else (a sign, a space, a unit, an empty text).
bool ParseSendRate(const char* text, curl_off_t* rate);

// Under a cap libcurl sends one upload buffer at once and then waits until
// the average is back under the cap: a large buffer at a low cap is a burst
// and then minutes of silence. A capped upload uses libcurl's smallest
// buffer, so it is paced in pieces of this size.
constexpr long kCappedUploadPieceBytes = 16L * 1024L;

// Caps the transfer at QX_ENV_UPLOAD_MAX_RATE bytes per second and returns
// the cap. Unset or 0: no cap, and 0; a value that is no rate gets no cap
// and a line that says so.
curl_off_t ApplyUploadRateCap(CURL* curl);

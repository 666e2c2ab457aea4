#pragma once
// A cap on the video upload's sending speed, so that an integrator can leave
// room on the phone's link for everything else it carries.
#include <curl/curl.h>

// Under a cap libcurl sends one upload buffer at once and then waits until
// the average is back under the cap: a large buffer at a low cap is a burst
// and then minutes of silence. A capped upload uses libcurl's smallest
// buffer, so it is paced in pieces of this size.
constexpr long kCappedUploadPieceBytes = 16L * 1024L;

// Caps the transfer at QX_ENV_UPLOAD_MAX_RATE bytes per second, as the start
// read it, and returns the cap; 0: no cap.
curl_off_t ApplyUploadRateCap(CURL* curl);

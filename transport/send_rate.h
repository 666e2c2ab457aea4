#pragma once
// A cap on the video upload's sending speed, so that an integrator can leave
// room on the phone's link for everything else it carries.
#include <curl/curl.h>

// Reads a rate in bytes per second: digits only, within curl_off_t. False
// for anything else (a sign, a space, a unit, an empty text).
bool ParseSendRate(const char* text, curl_off_t* rate);

// Caps the transfer at QX_ENV_UPLOAD_MAX_RATE bytes per second. Unset or 0:
// no cap; a value that is no rate gets no cap and a line that says so.
void ApplyUploadRateCap(CURL* curl);

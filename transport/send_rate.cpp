#include "transport/send_rate.h"

#include "core/settings.h"

curl_off_t ApplyUploadRateCap(CURL* curl) {
  // Read and checked at the start (core/settings), its lines said there.
  const curl_off_t rate = static_cast<curl_off_t>(ProcessSettings().upload_rate_cap);
  // 0 is libcurl's own "no cap".
  curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, rate);
  return rate;
}

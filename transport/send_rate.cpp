#include "transport/send_rate.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "core/log_text.h"
#include "core/shared_state.h"

bool ParseSendRate(const char* text, curl_off_t* rate) {
  if (text == nullptr || *text == '\0') return false;
  constexpr curl_off_t kMost = std::numeric_limits<curl_off_t>::max();
  curl_off_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    const int digit = *c - '0';
    if (value > (kMost - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *rate = value;
  return true;
}

curl_off_t ApplyUploadRateCap(CURL* curl) {
  char text[64] = {};
  const EnvValue read = ReadEnvironment("QX_ENV_UPLOAD_MAX_RATE", text, sizeof text);
  if (read == EnvValue::kUnset || (read == EnvValue::kSet && text[0] == '\0')) return 0;
  curl_off_t rate = 0;
  // No rate is that long: a text that does not fit is refused whole.
  if (read == EnvValue::kTooLong) {
    std::printf("Upload rate cap is longer than %zu bytes, no number of bytes per second; no cap\n",
                sizeof text - 1);
    return 0;
  }
  if (!ParseSendRate(text, &rate)) {
    std::printf("Upload rate cap %s is no number of bytes per second; no cap\n",
                LogText(text).c_str());
    return 0;
  }
  // 0 is libcurl's own "no cap".
  curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, rate);
  return rate;
}

#include "transport/send_rate.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(SendRate, ReadsWholeDecimalNumbersOnly) {
  constexpr curl_off_t kMost = std::numeric_limits<curl_off_t>::max();
  const struct {
    const char* text;
    bool valid;
    curl_off_t rate;
  } kCases[] = {
      {"262144", true, 262144},
      {"0", true, 0},  // libcurl's own "no cap"
      {"007", true, 7},
      {"9223372036854775807", true, kMost},
      {"9223372036854775808", false, 0},  // one past curl_off_t
      {"", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {"256k", false, 0},
      {" 1000", false, 0},
      {"1000 ", false, 0},
      {"1e6", false, 0},
  };
  for (const auto& c : kCases) {
    curl_off_t rate = -1;
    EXPECT_EQ(ParseSendRate(c.text, &rate), c.valid) << '"' << c.text << '"';
    // A text that is no rate leaves the caller's value as it was.
    EXPECT_EQ(rate, c.valid ? c.rate : -1) << '"' << c.text << '"';
  }
}

}  // namespace

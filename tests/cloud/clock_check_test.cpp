#include "cloud/clock_check.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <string>

#include "core/build_time.h"

namespace {

JsonReply Failed(CURLcode code, long verify_result = 0) {
  JsonReply reply;
  reply.curl_code = code;
  reply.tls_verify_result = verify_result;
  return reply;
}

TEST(ClockCheckTest, AFailedTransferNamesAClockBeforeTheBuildOrBeforeTheCertificate) {
  const int64_t built = BuildTimeSeconds();
  struct Case {
    const char* name;
    JsonReply reply;
    int64_t wall;
    ClockVerdict verdict;
  };
  const Case cases[] = {
      {"a success says nothing, whatever the clock", Failed(CURLE_OK), 0, ClockVerdict::kNoDoubt},
      {"1970, any failure", Failed(CURLE_COULDNT_CONNECT), 0, ClockVerdict::kBeforeBuild},
      {"a second before the build", Failed(CURLE_OPERATION_TIMEDOUT), built - 1,
       ClockVerdict::kBeforeBuild},
      {"the build's second", Failed(CURLE_COULDNT_CONNECT), built, ClockVerdict::kNoDoubt},
      {"a certificate not yet valid",
       Failed(CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_NOT_YET_VALID), built + 5,
       ClockVerdict::kBeforeCertificate},
      {"another verify failure",
       Failed(CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED), built + 5,
       ClockVerdict::kNoDoubt},
  };
  for (const Case& c : cases) EXPECT_EQ(JudgeClock(c.reply, c.wall), c.verdict) << c.name;

  // The build's second as UTC, worked out here rather than matched by a
  // pattern: std::regex trips GCC's uninitialized-use warning under ASan.
  const std::time_t built_at = static_cast<std::time_t>(built);
  std::tm built_utc{};
  gmtime_r(&built_at, &built_utc);
  char built_text[32];
  std::strftime(built_text, sizeof built_text, "%Y-%m-%d %H:%M:%S", &built_utc);
  EXPECT_EQ(WrongClockLine(ClockVerdict::kBeforeBuild, 62),
            std::string("The camera's clock is wrong: it reads 1970-01-01 00:01:02 UTC, before "
                        "this daemon was built (") +
                built_text + " UTC)");
  EXPECT_EQ(WrongClockLine(ClockVerdict::kBeforeCertificate, 86400),
            "The camera's clock is wrong: it reads 1970-01-02 00:00:00 UTC, before the server's "
            "certificate is valid");
}

// The clocks' readings in milliseconds: the wall clock's and the monotonic
// one's, which a clock set does not move.
TEST(ClockCheckTest, TheLoginIsDueOnceWhenTheClockWasSetForwardPastTheBuild) {
  const int64_t built_ms = BuildTimeSeconds() * 1000;
  struct Case {
    const char* name;
    int64_t wall_ms;
    int64_t monotonic_ms;
    bool due;
  };
  // Armed at a wall clock of 1970 + 5 s, 1000 s after boot.
  const Case cases[] = {
      {"the clock ran on, still 1970", 65000, 1060000, false},
      {"set, but still before the build", built_ms - 1000, 1070000, false},
      {"set past the build", built_ms + 1000, 1080000, true},
  };
  ClearLoginAfterClockSet();
  ArmLoginAfterClockSet(5000, 1000000);
  for (const Case& c : cases) {
    EXPECT_EQ(TakeLoginAfterClockSet(c.wall_ms, c.monotonic_ms), c.due) << c.name;
  }
  EXPECT_FALSE(TakeLoginAfterClockSet(built_ms + 2000, 1081000)) << "taken once";

  // A certificate not yet valid while the clock is past the build: due only
  // after the clock is set forward, not as it runs on.
  ArmLoginAfterClockSet(built_ms + 10000, 2000000);
  EXPECT_FALSE(TakeLoginAfterClockSet(built_ms + 20000, 2010000));
  EXPECT_TRUE(TakeLoginAfterClockSet(built_ms + 86400000, 2020000));

  // A successful login in between clears it.
  ArmLoginAfterClockSet(5000, 1000000);
  ClearLoginAfterClockSet();
  EXPECT_FALSE(TakeLoginAfterClockSet(built_ms + 1000, 1080000));
}

}  // namespace

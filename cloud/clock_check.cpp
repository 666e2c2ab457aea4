/*
 * Judges whether a failed transfer is down to the wall clock, words the log line for that, and
 * holds at most one login until the clock is set. That login is one atomic value: the wall clock's
 * lead over the monotonic clock at the failure. Taking it compares the lead then with the lead
 * now, so time merely passing cancels out.
 */
#include "cloud/clock_check.h"

#include <openssl/x509_vfy.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <ctime>

#include "core/build_time.h"

namespace {

// A set clock moves by far more than this against the monotonic clock;
// the slewing of a clock that keeps time well does not.
constexpr int64_t kClockSetStepMs = 60 * 1000;
constexpr int64_t kNotArmed = INT64_MIN;

// The wall clock's lead over the monotonic one when the login failed.
std::atomic<int64_t> gArmedOffsetMs{kNotArmed};

std::string UtcText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  char text[64];
  if (gmtime_r(&t, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
    std::snprintf(text, sizeof text, "%lld s after 1970", static_cast<long long>(seconds));
  }
  return text;
}

}  // namespace

ClockVerdict JudgeClock(const JsonReply& reply, int64_t wall_seconds) {
  if (reply.curl_code == CURLE_OK) return ClockVerdict::kNoDoubt;
  if (wall_seconds < BuildTimeSeconds()) return ClockVerdict::kBeforeBuild;
  // Both codes must match: a peer verification that failed for another reason says nothing of the
  // clock.
  if (reply.curl_code == CURLE_PEER_FAILED_VERIFICATION &&
      reply.tls_verify_result == X509_V_ERR_CERT_NOT_YET_VALID) {
    return ClockVerdict::kBeforeCertificate;
  }
  return ClockVerdict::kNoDoubt;
}

std::string WrongClockLine(ClockVerdict verdict, int64_t wall_seconds) {
  std::string line = "The camera's clock is wrong: it reads " + UtcText(wall_seconds);
  if (verdict == ClockVerdict::kBeforeBuild) {
    line += ", before this daemon was built (" + UtcText(BuildTimeSeconds()) + ")";
  } else {
    line += ", before the server's certificate is valid";
  }
  return line;
}

int64_t WallClockMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void ArmLoginAfterClockSet(int64_t wall_ms, int64_t monotonic_ms) {
  gArmedOffsetMs.store(wall_ms - monotonic_ms);
}

void ClearLoginAfterClockSet() { gArmedOffsetMs.store(kNotArmed); }

bool LoginWaitsForClockSet() { return gArmedOffsetMs.load() != kNotArmed; }

bool TakeLoginAfterClockSet(int64_t wall_ms, int64_t monotonic_ms) {
  int64_t armed = gArmedOffsetMs.load();
  if (armed == kNotArmed || wall_ms / 1000 < BuildTimeSeconds()) return false;
  // Armed at wall 20000 and monotonic 15000, the lead is 5000; an unset clock at 80000 and 75000
  // gives 0 and keeps waiting. A clock set back gives a negative step and waits too.
  if (wall_ms - monotonic_ms - armed < kClockSetStepMs) return false;
  // The exchange fails if the value was cleared, taken or armed with another lead since the load,
  // so two callers cannot both take one login.
  return gArmedOffsetMs.compare_exchange_strong(armed, kNotArmed);
}

#pragma once
// A camera whose clock lost its power reads 1970: every certificate is "not
// yet valid" and every login fails, with nothing in the log to say why. A
// failed transfer names the clock when it is the likely cause, and a login
// that failed so goes again by itself once the clock has been set.
#include <cstdint>
#include <string>

#include "cloud/json_exchange.h"

enum class ClockVerdict {
  kNoDoubt,            // the transfer did not fail, or the clock looks right
  kBeforeBuild,        // the clock reads earlier than this daemon's build
  kBeforeCertificate,  // the server's certificate is not yet valid by it
};

// What a reply says of the wall clock that read `wall_seconds`.
ClockVerdict JudgeClock(const JsonReply& reply, int64_t wall_seconds);

// The line that names the clock for a verdict other than kNoDoubt.
std::string WrongClockLine(ClockVerdict verdict, int64_t wall_seconds);

// The wall clock now, in milliseconds since the epoch.
int64_t WallClockMs();

// A login failed on the wrong clock: it is due again once the wall clock
// reads past the build time and has been set forward, against the
// monotonic clock, since the failure. A successful login clears it. The
// times are the wall and monotonic clocks' readings (milliseconds).
void ArmLoginAfterClockSet(int64_t wall_ms, int64_t monotonic_ms);
void ClearLoginAfterClockSet();
// A login waits for the clock to be set: the message worker then looks at
// the clock now and again, and sleeps without a bound otherwise.
bool LoginWaitsForClockSet();
// True once, when a login is due by the clocks' readings; it is cleared then.
bool TakeLoginAfterClockSet(int64_t wall_ms, int64_t monotonic_ms);

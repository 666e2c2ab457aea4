#include "upload_progress.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "shared_state.h"

namespace {

// The injected wall clock. A base past 2038 shows that no clock value is
// squeezed through 32 bits on the way.
constexpr int64_t kBase = 4102444800;  // 2100-01-01
int64_t gFakeNow = 0;
int64_t FakeClock() { return gFakeNow; }

// gUploadPercent is never reset by an upload; this marks "not published".
constexpr int32_t kUntouched = -7;

// One call of the callback and everything it should leave behind.
struct Call {
  curl_off_t total;
  curl_off_t sent;
  int64_t now;   // seconds after kBase
  int32_t link;  // gConnectionState during the call
  int want_return;
  std::string want_stderr;
  int32_t want_published;  // gUploadPercent after the call
  int32_t want_phase;
};

struct Walk {
  const char* name;
  std::vector<Call> calls;
};

constexpr int32_t kIdle = UPLOAD_PHASE_NOT_STARTED;
constexpr int32_t kRun = UPLOAD_PHASE_RUNNING;
constexpr int32_t kDone = UPLOAD_PHASE_FINISHED;
constexpr int32_t kUp = 2;
constexpr int32_t kDown = 0;

const std::string kDoneLine = "\r100% uploaded...\n\n";

const Walk kWalks[] = {
    {"MeaninglessCountsChangeNothing",
     {{0, 0, 0, kDown, 0, "", kUntouched, kIdle},
      {0, 4000, 0, kDown, 0, "", kUntouched, kIdle},
      {5000, -1, 0, kDown, 0, "", kUntouched, kIdle}}},
    // Before the first print the stall rule does not apply, even with no link.
    {"FirstKnownTotalPrintsZero", {{5000, 0, 0, kDown, 0, "\r  0% uploaded...", 0, kRun}}},
    {"SmallTotalMultipliesFirst", {{5000, 1234, 0, kUp, 0, "\r 24% uploaded...", 24, kRun}}},
    // 10099 / 100 = 100, so 10000 bytes already read as 100 with 99 unsent;
    // from then on not even a dead link ends the transfer.
    {"LargeTotalDividesFirstAndFinishesEarly",
     {{10099, 10000, 0, kUp, 0, kDoneLine, 100, kDone},
      {10099, 10000, 500, kDown, 0, "", 100, kDone},
      {10099, 10099, 501, kDown, 0, "", 100, kDone}}},
    {"OnePercentBoundaryOfLargeTotal",
     {{2000000, 19999, 0, kUp, 0, "\r  0% uploaded...", 0, kRun},
      {2000000, 20000, 1, kUp, 0, "\r  1% uploaded...", 1, kRun}}},
    {"NewPercentInSameSecondWaitsForNextSecond",
     {{5000, 1000, 0, kUp, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 2000, 0, kUp, 0, "", 20, kRun},
      {5000, 2500, 1, kUp, 0, "\r 50% uploaded...", 50, kRun}}},
    {"HundredPrintsInSameSecond",
     {{5000, 1000, 0, kUp, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 5000, 0, kUp, 0, kDoneLine, 100, kDone}}},
    {"LowerPercentCountsAsChange",
     {{5000, 2500, 0, kUp, 0, "\r 50% uploaded...", 50, kRun},
      {5000, 1000, 1, kUp, 0, "\r 20% uploaded...", 20, kRun}}},
    // The stall clock runs from the print, not from the last call.
    {"StallWithLinkUpEndsAfterMoreThan120Seconds",
     {{5000, 1000, 0, kUp, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 1000, 60, kUp, 0, "", 20, kRun},
      {5000, 1000, 120, kUp, 0, "", 20, kRun},
      {5000, 1000, 121, kUp, -1, "", 20, kRun}}},
    // Progress below one percentage point is no progress.
    {"SubPercentProgressStallsToo",
     {{2000000, 20000, 0, kUp, 0, "\r  1% uploaded...", 1, kRun},
      {2000000, 39999, 121, kUp, -1, "", 1, kRun}}},
    {"StallWithLinkDownEndsAtOnce",
     {{5000, 1000, 0, kUp, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 1000, 0, kDown, -1, "", 20, kRun}}},
    // A change is still printed with no link: only standing still is punished.
    {"ChangeWithLinkDownGoesOn",
     {{5000, 1000, 0, kDown, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 2000, 1, kDown, 0, "\r 40% uploaded...", 40, kRun}}},
};

class UploadProgressWalk : public testing::TestWithParam<Walk> {
 protected:
  void TearDown() override { gConnectionState.store(0); }
};

TEST_P(UploadProgressWalk, FollowsTheTable) {
  UploadProgressState state;
  state.clock = FakeClock;
  gUploadPercent.store(kUntouched);
  int step = 0;
  for (const Call& call : GetParam().calls) {
    SCOPED_TRACE("call " + std::to_string(step++));
    gFakeNow = kBase + call.now;
    gConnectionState.store(call.link);
    testing::internal::CaptureStderr();
    int returned = UploadProgress(&state, 0, 0, call.total, call.sent);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(returned, call.want_return);
    EXPECT_EQ(printed, call.want_stderr);
    EXPECT_EQ(gUploadPercent.load(), call.want_published);
    EXPECT_EQ(state.phase, call.want_phase);
    if (call.want_published != kUntouched) {
      EXPECT_EQ(state.last_percent, call.want_published);
    }
  }
}

std::string WalkName(const testing::TestParamInfo<Walk>& walk) { return walk.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, UploadProgressWalk, testing::ValuesIn(kWalks), WalkName);

// A suppressed print must not move the stall clock: the wait still counts
// from the print that was made.
TEST(UploadProgress, SuppressedPrintKeepsLastPrintTime) {
  UploadProgressState state;
  state.clock = FakeClock;
  gConnectionState.store(2);
  gFakeNow = kBase;
  testing::internal::CaptureStderr();
  UploadProgress(&state, 0, 0, 5000, 1000);
  UploadProgress(&state, 0, 0, 5000, 2000);  // same second: not printed
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.last_time, kBase);
  EXPECT_EQ(state.last_percent, 20);
  gFakeNow = kBase + 121;
  EXPECT_EQ(UploadProgress(&state, 0, 0, 5000, 1000), -1);
  gConnectionState.store(0);
}

TEST(UploadProgress, WithoutInjectedClockUsesWallClock) {
  UploadProgressState state;
  int64_t before = time(nullptr);
  testing::internal::CaptureStderr();
  UploadProgress(&state, 0, 0, 100, 50);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r 50% uploaded...");
  int64_t after = time(nullptr);
  EXPECT_GE(state.last_time, before);
  EXPECT_LE(state.last_time, after);
}

}  // namespace

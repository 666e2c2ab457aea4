#include "upload/upload_progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/file_descriptor.h"
#include "core/phone_link.h"

namespace {

// The injected clock. A base past 2^31 seconds shows that no clock value is
// squeezed through 32 bits on the way.
constexpr int64_t kBase = 4102444800;
int64_t gFakeNow = 0;
int64_t FakeClock() { return gFakeNow; }

// The state's last percentage before anything is printed: "not published".
constexpr int32_t kUntouched = -7;

// One call of the callback and everything it should leave behind.
struct Call {
  curl_off_t total;
  curl_off_t sent;
  curl_off_t got;  // answer bytes received
  int64_t now;     // seconds after kBase
  int32_t link;    // the connection state during the call
  int want_return;
  std::string want_stderr;
  int32_t want_published;  // the state's last printed percentage after the call
  UploadPhase want_phase;
};

struct Walk {
  const char* name;
  std::vector<Call> calls;
  ProgressStyle style = PROGRESS_STYLE_OVERWRITE;
};

constexpr UploadPhase kIdle = UPLOAD_PHASE_NOT_STARTED;
constexpr UploadPhase kRun = UPLOAD_PHASE_RUNNING;
constexpr UploadPhase kDone = UPLOAD_PHASE_FINISHED;
constexpr int32_t kUp = 2;
constexpr int32_t kDown = 0;

const std::string kDoneLine = "\r100% uploaded...\n\n";
constexpr ProgressStyle kLines = PROGRESS_STYLE_LINES;

const Walk kWalks[] = {
    {"MeaninglessCountsChangeNothing",
     {{0, 0, 0, 0, kDown, 0, "", kUntouched, kIdle},
      {0, 4000, 0, 0, kDown, 0, "", kUntouched, kIdle},
      {5000, -1, 0, 0, kDown, 0, "", kUntouched, kIdle}}},
    // Before the size is known (connecting, the handshake) nothing is
    // printed, but a connection on which nothing moves is still ended.
    {"NothingMovingBeforeTheSizeIsKnownEnds",
     {{0, 0, 0, 0, kUp, 0, "", kUntouched, kIdle},
      {0, 0, 0, 120, kUp, 0, "", kUntouched, kIdle},
      {0, 0, 0, 121, kUp, -1, "", kUntouched, kIdle}}},
    // Before the first print the link rule does not apply.
    {"FirstKnownTotalPrintsZero", {{5000, 0, 0, 0, kDown, 0, "\r  0% uploaded...", 0, kRun}}},
    {"SmallTotalMultipliesFirst", {{5000, 1234, 0, 0, kUp, 0, "\r 24% uploaded...", 24, kRun}}},
    // 10099 / 100 = 100, so 10000 bytes already read as 100 with 99 unsent.
    // From then on nothing is printed and no link report ends the wait for
    // the answer, but 120 seconds of nothing moving do.
    {"LargeTotalDividesFirstAndFinishesEarly",
     {{10099, 10000, 0, 0, kUp, 0, kDoneLine, 100, kDone},
      {10099, 10000, 0, 100, kDown, 0, "", 100, kDone},
      {10099, 10099, 0, 101, kDown, 0, "", 100, kDone},
      {10099, 10099, 0, 221, kUp, 0, "", 100, kDone},
      {10099, 10099, 0, 222, kUp, -1, "", 100, kDone}}},
    {"OnePercentBoundaryOfLargeTotal",
     {{2000000, 19999, 0, 0, kUp, 0, "\r  0% uploaded...", 0, kRun},
      {2000000, 20000, 0, 1, kUp, 0, "\r  1% uploaded...", 1, kRun}}},
    {"NewPercentInSameSecondWaitsForNextSecond",
     {{5000, 1000, 0, 0, kUp, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 2000, 0, 0, kUp, 0, "", 20, kRun},
      {5000, 2500, 0, 1, kUp, 0, "\r 50% uploaded...", 50, kRun}}},
    // The held-back percentage is printed once a second has passed, even if
    // no byte moved since.
    {"HeldBackPercentPrintedWithoutNewBytes",
     {{5000, 1000, 0, 0, kUp, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 2000, 0, 0, kUp, 0, "", 20, kRun},
      {5000, 2000, 0, 1, kUp, 0, "\r 40% uploaded...", 40, kRun}}},
    {"HundredPrintsInSameSecond",
     {{5000, 1000, 0, 0, kUp, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 5000, 0, 0, kUp, 0, kDoneLine, 100, kDone}}},
    {"LowerPercentCountsAsChange",
     {{5000, 2500, 0, 0, kUp, 0, "\r 50% uploaded...", 50, kRun},
      {5000, 1000, 0, 1, kUp, 0, "\r 20% uploaded...", 20, kRun}}},
    // The stall clock runs from the last byte that moved, not from the last call.
    {"StallWithLinkUpEndsAfterMoreThan120Seconds",
     {{5000, 1000, 0, 0, kUp, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 1000, 0, 60, kUp, 0, "", 20, kRun},
      {5000, 1000, 0, 120, kUp, 0, "", 20, kRun},
      {5000, 1000, 0, 121, kUp, -1, "", 20, kRun}}},
    // A slow link on a large file: less than a percentage point in two
    // minutes, yet bytes move, and every byte restarts the clock.
    {"SubPercentProgressKeepsTheTransfer",
     {{2000000, 20000, 0, 0, kUp, 0, "\r  1% uploaded...", 1, kRun},
      {2000000, 20001, 0, 121, kUp, 0, "", 1, kRun},
      {2000000, 39999, 0, 241, kUp, 0, "", 1, kRun},
      {2000000, 39999, 0, 361, kUp, 0, "", 1, kRun},
      {2000000, 39999, 0, 362, kUp, -1, "", 1, kRun}}},
    // The store's answer trickling in counts as movement, but the whole
    // answer has a bound of its own once the form is out.
    {"AnswerBytesKeepTheWaitUpToTheAnswerBound",
     {{5000, 5000, 0, 0, kUp, 0, kDoneLine, 100, kDone},
      {5000, 5000, 0, 100, kUp, 0, "", 100, kDone},
      {5000, 5000, 10, 110, kUp, 0, "", 100, kDone},
      {5000, 5000, 11, 120, kUp, 0, "", 100, kDone},
      {5000, 5000, 12, 121, kUp, -1, "", 100, kDone}}},
    {"AnswerBytesBeforeTheFormIsOutKeepTheWait",
     {{5000, 4000, 0, 0, kUp, 0, "\r 80% uploaded...", 80, kRun},
      {5000, 4000, 10, 100, kUp, 0, "", 80, kRun},
      {5000, 4000, 20, 200, kUp, 0, "", 80, kRun},
      {5000, 4000, 20, 320, kUp, 0, "", 80, kRun},
      {5000, 4000, 20, 321, kUp, -1, "", 80, kRun}}},
    {"StallWithLinkDownEndsAtOnce",
     {{5000, 1000, 0, 0, kUp, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 1000, 0, 0, kDown, -1, "", 20, kRun}}},
    // Movement goes on with no link: only standing still is punished, even
    // when the bytes do not make a new percentage.
    {"MovementWithLinkDownGoesOn",
     {{5000, 1000, 0, 0, kDown, 0, "\r 20% uploaded...", 20, kRun},
      {5000, 2000, 0, 1, kDown, 0, "\r 40% uploaded...", 40, kRun},
      {5000, 2001, 0, 2, kDown, 0, "", 40, kRun}}},
    // For the journal or a file: whole lines, ten percent apart at least,
    // and the 100; every change is still published and judged as before.
    {"LinesTenPercentApartAndTheHundred",
     {{1000, 0, 0, 0, kUp, 0, "  0% uploaded...\n", 0, kRun},
      {1000, 90, 0, 1, kUp, 0, "", 9, kRun},
      {1000, 100, 0, 2, kUp, 0, " 10% uploaded...\n", 10, kRun},
      {1000, 250, 0, 3, kUp, 0, " 25% uploaded...\n", 25, kRun},
      {1000, 340, 0, 4, kUp, 0, "", 34, kRun},
      {1000, 350, 0, 5, kUp, 0, " 35% uploaded...\n", 35, kRun},
      {1000, 990, 0, 6, kUp, 0, " 99% uploaded...\n", 99, kRun},
      {1000, 1000, 0, 6, kUp, 0, "100% uploaded...\n\n", 100, kDone}},
     kLines},
    // The first percentage is a line whatever it is, and so is a step back
    // of ten or more; the stall rule sees the held-back percentages.
    {"LinesFirstPercentAndStepsBack",
     {{1000, 420, 0, 0, kUp, 0, " 42% uploaded...\n", 42, kRun},
      {1000, 350, 0, 1, kUp, 0, "", 35, kRun},
      {1000, 320, 0, 2, kUp, 0, " 32% uploaded...\n", 32, kRun},
      {1000, 330, 0, 3, kUp, 0, "", 33, kRun},
      {1000, 330, 0, 3, kDown, -1, "", 33, kRun}},
     kLines},
    {"LinesHundredAtOnce",
     {{5000, 5000, 0, 0, kUp, 0, "100% uploaded...\n\n", 100, kDone}},
     kLines},
};

class UploadProgressWalk : public testing::TestWithParam<Walk> {};

TEST_P(UploadProgressWalk, FollowsTheTable) {
  UploadProgressState state;
  state.clock = FakeClock;
  state.last_percent = kUntouched;
  state.style = GetParam().style;
  int step = 0;
  for (const Call& call : GetParam().calls) {
    SCOPED_TRACE("call " + std::to_string(step++));
    gFakeNow = kBase + call.now;
    if (gPhoneLink.State() != call.link) gPhoneLink.Report(call.link);
    testing::internal::CaptureStderr();
    int returned = UploadProgress(&state, 0, call.got, call.total, call.sent);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(returned, call.want_return);
    EXPECT_EQ(printed, call.want_stderr);
    EXPECT_EQ(state.last_percent, call.want_published);
    EXPECT_EQ(state.phase, call.want_phase);
  }
}

std::string WalkName(const testing::TestParamInfo<Walk>& walk) { return walk.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, UploadProgressWalk, testing::ValuesIn(kWalks), WalkName);

// A suppressed print still counts the bytes it saw: the wait counts from
// the last byte that moved, printed or not.
TEST(UploadProgress, SuppressedPrintStillCountsMovement) {
  UploadProgressState state;
  state.clock = FakeClock;
  gFakeNow = kBase;
  testing::internal::CaptureStderr();
  UploadProgress(&state, 0, 0, 5000, 1000);
  gFakeNow = kBase + 1;
  UploadProgress(&state, 0, 0, 5000, 1001);  // 20% again: nothing printed
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.last_time, kBase);
  EXPECT_EQ(state.last_moved, kBase + 1);
  gFakeNow = kBase + 121;
  EXPECT_EQ(UploadProgress(&state, 0, 0, 5000, 1001), 0);
  gFakeNow = kBase + 122;
  EXPECT_EQ(UploadProgress(&state, 0, 0, 5000, 1001), -1);
}

// The peer's acknowledgements, as the socket would report them.
long gFakeUnacknowledged = 0;
long FakeUnacknowledged(void* /*unused*/) { return gFakeUnacknowledged; }

// Beyond the bytes libcurl counts: the peer draining the socket is
// movement, the answer's bound starts only once the peer has the whole form,
// and under a rate cap the pause after each piece is no stall. Each row is
// one call; the form (5000 bytes) is handed over whole from the start.
TEST(UploadProgress, AcknowledgementsAndTheRateCapJudgeTheWait) {
  struct Step {
    int64_t now;
    long unacknowledged;
    curl_off_t sent;
    int want_return;
  };
  struct Case {
    const char* name;
    curl_off_t rate_cap;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"DrainingSocketIsMovementAndTheAnswerBoundStartsWhenDrained",
       0,
       {{0, 4000, 5000, 0},
        {100, 3000, 5000, 0},
        {200, 2000, 5000, 0},
        {300, 0, 5000, 0},
        {420, 0, 5000, 0},
        {421, 0, 5000, -1}}},
      {"SocketThatStopsDrainingStalls",
       0,
       {{0, 4000, 5000, 0}, {120, 4000, 5000, 0}, {121, 4000, 5000, -1}}},
      // 16 KiB at 100 B/s is a pause of 164 s after each piece.
      {"CapPauseIsNoStall", 100, {{0, 0, 1000, 0}, {284, 0, 1000, 0}, {285, 0, 1000, -1}}},
      {"HugeCapAddsASecond",
       1'000'000'000,
       {{0, 0, 1000, 0}, {121, 0, 1000, 0}, {122, 0, 1000, -1}}},
  };
  for (const Case& c : cases) {
    UploadProgressState state;
    state.clock = FakeClock;
    state.unacknowledged = FakeUnacknowledged;
    state.rate_cap = c.rate_cap;
    for (const Step& step : c.steps) {
      gFakeNow = kBase + step.now;
      gFakeUnacknowledged = step.unacknowledged;
      testing::internal::CaptureStderr();
      const int returned = UploadProgress(&state, 0, 0, c.rate_cap > 0 ? 100000 : 5000, step.sent);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(returned, step.want_return) << c.name << " at " << step.now;
    }
    EXPECT_NE(state.ended, UPLOAD_END_NONE) << c.name;
  }
}

// Without an injected clock the monotonic one is read: the camera setting
// its wall clock mid-upload moves neither the print second nor the stall.
TEST(UploadProgress, WithoutInjectedClockUsesMonotonicClock) {
  UploadProgressState state;
  state.style = PROGRESS_STYLE_OVERWRITE;
  timespec before{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  testing::internal::CaptureStderr();
  UploadProgress(&state, 0, 0, 100, 50);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r 50% uploaded...");
  timespec after{};
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(state.last_time, before.tv_sec);
  EXPECT_LE(state.last_time, after.tv_sec);
  EXPECT_EQ(state.last_moved, state.last_time);
}

// The style follows where standard error goes: a terminal keeps the
// overwriting line, the journal (named by JOURNAL_STREAM) and anything that
// is no terminal get whole lines.
TEST(UploadProgress, StyleFollowsWhereTheTextGoes) {
  FileDescriptor terminal_master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal_master.get() < 0 || grantpt(terminal_master.get()) != 0 ||
      unlockpt(terminal_master.get()) != 0) {
    GTEST_SKIP() << "no pseudo terminal here";
  }
  FileDescriptor terminal(open(ptsname(terminal_master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  FileDescriptor pipe_read(pipe_ends[0]);
  FileDescriptor pipe_write(pipe_ends[1]);
  auto journal_name = [](int fd) {
    struct stat named = {};
    fstat(fd, &named);
    return std::to_string(named.st_dev) + ":" + std::to_string(named.st_ino);
  };
  struct Row {
    const char* what;
    int fd;
    std::string journal_stream;  // empty: unset
    ProgressStyle want;
  };
  const Row rows[] = {
      {"a terminal", terminal.get(), "", PROGRESS_STYLE_OVERWRITE},
      {"a pipe", pipe_write.get(), "", PROGRESS_STYLE_LINES},
      {"a terminal the journal stream names", terminal.get(), journal_name(terminal.get()),
       PROGRESS_STYLE_LINES},
      {"a terminal beside another journal stream", terminal.get(), journal_name(pipe_write.get()),
       PROGRESS_STYLE_OVERWRITE},
      {"a terminal beside a journal stream that is no number", terminal.get(), "stderr",
       PROGRESS_STYLE_OVERWRITE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.journal_stream.empty()) {
      unsetenv("JOURNAL_STREAM");
    } else {
      setenv("JOURNAL_STREAM", row.journal_stream.c_str(), 1);
    }
    EXPECT_EQ(ProgressStyleFor(row.fd), row.want);
  }
  unsetenv("JOURNAL_STREAM");
}

}  // namespace

// The upload worker's own paths, with its cloud and store steps replaced by
// scripted ones: what it retries, what it reports as FAIL, which frames the
// RTOS gets, and which copy of the event node each step sees.
#include "workers/upload_worker.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "fake_notifier.h"
#include "rtos/messages.h"

namespace {

RequestResult Outcome(ResultStatus status, int32_t http_code, const char* message) {
  RequestResult result;
  result.status = status;
  result.http_code = http_code;
  result.message.Set(message);
  return result;
}

const RequestResult kOk = Outcome(RESULT_OK, 200, "ok");

ClipIdentity Identity(int64_t size, uint64_t inode);

// What each scripted step returns, and what it was handed.
struct Script {
  RequestResult node_event = kOk;
  RequestResult upload_init = kOk;
  RequestResult media = kOk;
  RequestResult status_update = kOk;
  RequestResult parking = kOk;
  std::vector<std::string> calls;
  std::vector<EventRecord> runs;  // the run as each step got it
  std::string node_kind;
  // Sent by the "RTOS" while the video uploads: for the next run only.
  bool rewrite_during_media = false;
  bool link_lost_during_media = false;
  bool asked_again_during_media = false;  // event 20 for the same clip meanwhile
  const char* asked_again_speed = "42";   // with these values (the run's: the same request)
  VideoOpen card = VideoOpen::kOpened;    // what the card holds under the name
  ClipIdentity on_card = Identity(100, 7);
  ClipIdentity expected;  // what the media upload was told to find
};

Script gScript;

RequestResult NodeEvent(const EventRecord& run, const Account&, const char* node_kind,
                        CloudAnswer* answer) {
  gScript.calls.push_back("node event");
  gScript.runs.push_back(run);
  gScript.node_kind = node_kind;
  *answer = EventNodeIdAnswer{"E-" + std::string(run.video_name.c_str())};
  return gScript.node_event;
}

RequestResult UploadInit(EventRecord& run, const Account&, CloudAnswer* answer) {
  gScript.calls.push_back("upload init");
  gScript.runs.push_back(run);
  UploadTargets targets;
  targets.video_url.SetWhole("https://store.test/bucket");
  targets.video_key.SetWhole("clips/" + std::string(run.video_name.c_str()));
  *answer = targets;
  return gScript.upload_init;
}

RequestResult Media(const EventRecord& run, const ClipIdentity* expected) {
  gScript.calls.push_back("media");
  gScript.runs.push_back(run);
  gScript.expected = expected != nullptr ? *expected : ClipIdentity{};
  if (gScript.rewrite_during_media) {
    gState.EditNode(SHARED_EVENT_NODE, [](NodeRecord& event) { event.video_name.Set("next.mp4"); });
  }
  if (gScript.link_lost_during_media) gState.ReportLink(0);
  if (gScript.asked_again_during_media) {
    gScript.asked_again_during_media = false;
    EventRecord again = gState.SnapshotEventNode();
    again.speed.Set(gScript.asked_again_speed);
    gUploadQueue.Add(again, true, 0);
  }
  return gScript.media;
}

RequestResult StatusUpdate(EventRecord& run, const Account&) {
  gScript.calls.push_back("status update");
  gScript.runs.push_back(run);
  return gScript.status_update;
}

RequestResult Parking(const NodeRecord& node, const Account&) {
  gScript.calls.push_back("parking " + std::string(node.camera_id.c_str()));
  return gScript.parking;
}

VideoOpen FindClip(const char*, ClipIdentity* identity) {
  if (gScript.card == VideoOpen::kOpened) *identity = gScript.on_card;
  return gScript.card;
}

const UploadSteps kScripted = {NodeEvent, UploadInit, Media, StatusUpdate, Parking, FindClip};

int64_t gNowMs = 1000;
int64_t gNowS = 1800000000;
int64_t TestMonotonicMs() { return gNowMs; }
int64_t TestWallSeconds() { return gNowS; }
uint32_t gRandom = 0;  // 0: every drawn pause is its floor
uint32_t TestRandom() { return gRandom; }
const UploadClocks kTestClocks = {TestMonotonicMs, TestWallSeconds, TestRandom};

ClipIdentity Identity(int64_t size, uint64_t inode) {
  ClipIdentity identity;
  identity.known = true;
  identity.size = size;
  identity.inode = inode;
  identity.modified_ns = 5;
  identity.changed_ns = 6;
  return identity;
}

struct Frame {
  uint32_t id;
  std::string text;
  bool operator==(const Frame& other) const { return id == other.id && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const Frame& frame) {
  return out << std::hex << frame.id << std::dec << " " << frame.text;
}

std::vector<Frame> TakeFrames() {
  std::vector<Frame> frames;
  for (const SentRecord& record : TakeSentRecords()) {
    frames.push_back({record.MessageId(), record.Text()});
  }
  return frames;
}

class UploadWorkerPaths : public testing::Test {
 protected:
  void SetUp() override {
    gState.Reset();
    gUploadQueue.Reset();
    gScript = Script{};
    gRandom = 0;
    state_ = UploadWorkerState{};
    state_.steps = &kScripted;
    state_.clocks = &kTestClocks;
    setenv("QX_ENV_VIDEO_UPLOD_RETRY_TIME", "10", 1);
    Announce("a.mp4");
    TakeSentRecords();
  }
  void TearDown() override {
    unsetenv("QX_ENV_VIDEO_UPLOD_RETRY_TIME");
    gState.TakeCommand(SLOT_UPLOAD);
    gUploadQueue.Reset();
    gState.Reset();
  }
  // The RTOS's event node data for a clip, then its upload command.
  static void Announce(const char* name, bool fresh = true) {
    gState.EditNode(SHARED_EVENT_NODE, [&](NodeRecord& event) {
      event.video_name.Set(name);
      event.video_name_fresh = fresh;
      event.node_type.Set("MayDay");
      event.camera_id.Set("CAM1");
    });
  }
  static void Queue() {
    const EventRecord run = gState.SnapshotEventNode();
    gUploadQueue.Add(run, run.video_name_fresh, gNowS);
  }
  // One pass with `code` in the slot (0: none), its log captured.
  std::string Pass(uint32_t code = 0) {
    if (code != 0) gState.PostCommand(SLOT_UPLOAD, code);
    testing::internal::CaptureStdout();
    next_ms_ = UploadWorkerPass(&state_);
    return testing::internal::GetCapturedStdout();
  }
  UploadWorkerState state_;
  int64_t next_ms_ = 0;
};

bool Has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

const std::vector<std::string> kWholeRun = {"node event", "upload init", "media", "status update"};

const std::vector<std::string> kFromUploadInit = {"upload init", "media", "status update"};

// Every failed step, the media upload included, leaves the clip queued for
// the next attempt after the pause, with the retry line at once. Once the
// node event succeeded the retry continues on the same node from the upload
// init; a clip in the store whose status update failed gets only the status
// update again, with the same ids, COMPLETED.
TEST_F(UploadWorkerPaths, AFailedStepLeavesTheClipQueuedUntilStoredAndTold) {
  const RequestResult down = Outcome(RESULT_FAILED, 503, "down");
  struct Case {
    const char* name;
    RequestResult Script::*fails;
    MessageId reported;
    std::vector<std::string> first_calls;
    std::vector<std::string> retry_calls;
    const char* reason;
  };
  const Case cases[] = {
      {"node event",
       &Script::node_event,
       MSG_CREATE_TRIP_NODE_EVENT,
       {"node event"},
       kWholeRun,
       "node event, status 503"},
      {"upload init",
       &Script::upload_init,
       MSG_TRIP_NODE_UPLOAD,
       {"node event", "upload init"},
       kFromUploadInit,
       "upload init, status 503"},
      {"media", &Script::media, MSG_MEDIA_UPLOAD, kWholeRun, kFromUploadInit,
       "media upload, status 503"},
      {"status update",
       &Script::status_update,
       MSG_TRIP_NODE_UPLOAD_STATUS,
       kWholeRun,
       {"status update"},
       "status update, status 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Queue();
    gScript.*c.fails = down;
    std::string log = Pass();
    EXPECT_EQ(gScript.calls, c.first_calls);
    EXPECT_TRUE(
        Has(log, std::string("upload a.mp4: attempt 1 failed (") + c.reason + "); next in 10 s\n"))
        << log;
    EXPECT_FALSE(Has(log, "===> Request Failure retry :")) << log;
    const std::vector<Frame> frames = TakeFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].id, uint32_t{c.reported});
    EXPECT_EQ(gUploadQueue.size(), 1u);
    if (c.fails == &Script::media) {
      // The failed media attempt still tells the service, on its node.
      EXPECT_EQ(gScript.runs.back().video_upload_status, "FAIL");
      EXPECT_EQ(gScript.runs.back().event_node_id, "E-a.mp4");
    }

    // Not due before its pause: nothing runs, and the worker knows when.
    gScript = Script{};
    gState.EditNode(SHARED_EVENT_NODE, [](NodeRecord& event) {
      event.video_name.Set("b.mp4");
      event.event_node_id.Set("E-other");
    });
    // The pass after the failed one prints the retry line, before the pause.
    EXPECT_EQ(Pass(), "===> Request Failure retry :0\n");
    EXPECT_EQ(next_ms_, 10000);
    gNowMs += 10000;
    log = Pass();
    EXPECT_EQ(gScript.calls, c.retry_calls);
    EXPECT_FALSE(Has(log, "===> Request Failure retry :")) << log;
    EXPECT_TRUE(Has(log, "a.mp4 has been SUCCESSFULLY uploaded")) << log;
    EXPECT_TRUE(Has(log, "upload a.mp4: stored after 2 attempts\n")) << log;
    EXPECT_EQ(gUploadQueue.size(), 0u);
    // The retry is the queued clip's, whatever the event node holds now,
    // and one incident is one node: every step got the first node's id.
    ASSERT_FALSE(gScript.runs.empty());
    for (const EventRecord& run : gScript.runs) {
      EXPECT_EQ(run.video_name, "a.mp4");
      if (c.fails != &Script::node_event) {
        EXPECT_EQ(run.event_node_id, "E-a.mp4");
      }
    }
    EXPECT_EQ(gScript.runs.back().video_upload_status, "COMPLETED");
    if (c.fails == &Script::status_update) {
      EXPECT_EQ(gScript.runs.back().targets.video_key, "clips/a.mp4");
    }
    EXPECT_EQ(TakeFrames(), (std::vector<Frame>{{MSG_TRIP_NODE_UPLOAD_STATUS,
                                                 R"({"code":1,"status":200,"message":"ok"})"}}));
    TearDown();
  }
}

// Every upload command is its own entry with its own values, served in
// order; the same request again while it waits is that one entry, while
// another node type or other values for the same clip are another incident.
TEST_F(UploadWorkerPaths, EachRequestIsServedInOrderWithItsOwnValues) {
  Queue();
  Announce("b.mp4");
  Queue();
  gState.EditNode(SHARED_EVENT_NODE, [](NodeRecord& event) { event.speed.Set("88"); });
  Queue();  // b.mp4 again, other values
  Queue();  // and once more the same: one entry
  gState.EditNode(SHARED_EVENT_NODE, [](NodeRecord& event) {
    event.node_type.Set("Favorite");
    event.event_node_id.Set("E-b.mp4");  // what an answer wrote: not the RTOS's
  });
  Queue();  // b.mp4, another node type
  Announce("c.mp4");
  EXPECT_EQ(gUploadQueue.size(), 4u);
  for (int i = 0; i < 4; ++i) Pass();
  EXPECT_EQ(Pass(), "");
  ASSERT_EQ(gScript.runs.size(), 16u);
  EXPECT_EQ(gScript.runs[0].video_name, "a.mp4");
  EXPECT_EQ(gScript.runs[4].video_name, "b.mp4");
  EXPECT_EQ(gScript.runs[4].speed, "");
  EXPECT_EQ(gScript.runs[8].speed, "88");
  EXPECT_EQ(gScript.runs[12].node_type, "Favorite");
  EXPECT_EQ(gScript.node_kind, "Favorite");
  EXPECT_EQ(TakeFrames().size(), 4u);
}

// Asked for again while its attempt runs: the same request is the one
// running (the clip is posted once), other values are a request of their own.
TEST_F(UploadWorkerPaths, AClipAskedAgainDuringItsAttemptIsOneEntryUnlessItsValuesDiffer) {
  for (const char* speed : {"", "42"}) {
    SCOPED_TRACE(speed);
    SetUp();
    Queue();
    gScript.asked_again_during_media = true;
    gScript.asked_again_speed = speed;
    const std::string first = Pass();
    EXPECT_TRUE(Has(first, "upload a.mp4: stored after 1 attempts\n")) << first;
    const bool other = speed[0] != '\0';
    ASSERT_EQ(gUploadQueue.size(), other ? 1u : 0u);
    Pass();
    ASSERT_EQ(gScript.runs.size(), other ? 8u : 4u);
    if (other) {
      EXPECT_EQ(gScript.runs[4].speed, "42");
    }
    EXPECT_EQ(gUploadQueue.size(), 0u);
    TearDown();
  }
}

// A clip without a name of its own still brings its incident to the cloud:
// the node event with the run's own values, retried as any node event,
// then the clip ends with its line and frame and nothing is posted.
TEST_F(UploadWorkerPaths, AnIncidentWithoutAVideoNameGetsItsNodeEventAndNoUpload) {
  Announce("a.mp4", false);
  gState.EditNode(SHARED_EVENT_NODE, [](NodeRecord& event) { event.speed.Set("77"); });
  Queue();
  gScript.node_event = Outcome(RESULT_FAILED, 503, "down");
  std::string log = Pass();
  EXPECT_EQ(gScript.calls, std::vector<std::string>{"node event"});
  EXPECT_TRUE(Has(log, "upload a.mp4: attempt 1 failed (node event, status 503); next in 10 s\n"))
      << log;
  EXPECT_EQ(TakeFrames(), (std::vector<Frame>{{MSG_CREATE_TRIP_NODE_EVENT,
                                               R"({"code":0,"status":503,"message":"down"})"}}));
  gScript = Script{};
  gScript.card = VideoOpen::kUnreadable;  // no name of its own: the card is not asked
  gNowMs += 10000;
  log = Pass();
  EXPECT_EQ(gScript.calls, std::vector<std::string>{"node event"});
  EXPECT_EQ(gScript.node_kind, "MayDay");
  ASSERT_EQ(gScript.runs.size(), 1u);
  EXPECT_EQ(gScript.runs[0].speed, "77");
  EXPECT_TRUE(Has(log, "upload refused: the event node data brought no video name of its own\n"))
      << log;
  EXPECT_EQ(TakeFrames(),
            (std::vector<Frame>{{MSG_TRIP_NODE_UPLOAD_STATUS,
                                 R"({"code":0,"status":0,"message":"NO_VIDEO_NAME"})"}}));
  EXPECT_EQ(gUploadQueue.size(), 0u);
}

// One that finds its file gone or replaced, or is three days old, is given
// up with its line and frame; one stored whose status update kept failing
// says so. Only an attempt of a clip that was never found tries the card.
TEST_F(UploadWorkerPaths, ClipsThatCannotBeTheirOwnAreEndedWithALineAndAFrame) {
  struct Case {
    const char* name;
    RequestResult Script::*first_fails;
    VideoOpen card;
    ClipIdentity on_card;
    int64_t age_s;
    const char* line;
    const char* message;
  };
  const int64_t kDays3 = 3 * 24 * 3600 + 1;
  const Case cases[] = {
      {"gone",
       &Script::node_event,
       VideoOpen::kUnreadable,
       {},
       0,
       "upload a.mp4: given up, its file is gone from the card\n",
       "VIDEO_GONE"},
      {"other inode", &Script::node_event, VideoOpen::kOpened, Identity(100, 8), 0,
       "upload a.mp4: given up, its file is another file now\n", "VIDEO_REPLACED"},
      {"other size", &Script::node_event, VideoOpen::kOpened, Identity(99, 7), 0,
       "upload a.mp4: given up, its file is another file now\n", "VIDEO_REPLACED"},
      {"three days", &Script::node_event, VideoOpen::kOpened, Identity(100, 7), kDays3,
       "upload a.mp4: given up, not stored within 3 days\n", "GAVE_UP"},
      {"stored, not told in three days", &Script::status_update, VideoOpen::kOpened,
       Identity(100, 7), kDays3, "upload a.mp4: given up, the cloud not told within 3 days\n",
       "STORED_NOT_REPORTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Queue();
    // A first attempt fails after the card was looked at.
    gScript.*c.first_fails = Outcome(RESULT_FAILED, 503, "down");
    Pass();
    Pass();  // its retry line
    TakeFrames();
    gScript = Script{};
    gScript.card = c.card;
    gScript.on_card = c.on_card;
    gNowMs += 10000;
    gNowS += c.age_s;
    gState.ReportLink(0);  // give-ups do not wait for the link
    gNowMs += kLongestDoubledPauseSeconds * 1000;
    EXPECT_EQ(Pass(), c.line);
    EXPECT_TRUE(gScript.calls.empty());
    EXPECT_EQ(TakeFrames(),
              (std::vector<Frame>{
                  {MSG_TRIP_NODE_UPLOAD_STATUS,
                   std::string(R"({"code":0,"status":0,"message":")") + c.message + R"("})"}}));
    EXPECT_EQ(gUploadQueue.size(), 0u);
    gNowS -= c.age_s;
    TearDown();
  }
}

// A clip queued before the camera's wall clock was set has no known age:
// the clock's jump to the present does not give it up.
TEST_F(UploadWorkerPaths, AClipQueuedBeforeTheClockWasSetIsNotGivenUpForItsAge) {
  gUploadQueue.Add(gState.SnapshotEventNode(), true, 1000);
  Pass();
  EXPECT_EQ(gScript.calls, kWholeRun);
  EXPECT_EQ(gUploadQueue.size(), 0u);
}

// The identity the first attempt found is the one the media upload must
// find, at every attempt.
TEST_F(UploadWorkerPaths, TheFirstAttemptsIdentityGoesToEveryUpload) {
  Queue();
  gScript.media = Outcome(RESULT_FAILED, 0, "");
  Pass();
  EXPECT_EQ(gScript.expected, Identity(100, 7));
  gNowMs += 10000;
  Pass();
  EXPECT_EQ(gScript.expected, Identity(100, 7));
}

// The link report guides and never blocks: a new clip goes at once
// whatever it says; a retry waits for the link, but while it says there is
// none a due retry still goes at the longest pause. An attempt the link cut
// does not count, yet its pause grows while the link keeps cutting them.
TEST_F(UploadWorkerPaths, TheLinkReportGuidesRetriesButNeverHoldsTheQueue) {
  gState.ReportLink(0);
  Queue();
  gScript.media = Outcome(RESULT_FAILED, 0, "");
  std::string log = Pass();
  EXPECT_EQ(gScript.calls, kWholeRun);
  EXPECT_TRUE(Has(log, "upload a.mp4: attempt 1 failed (the phone link is down); next in 5 s\n"))
      << log;
  // Due after 5 s, held by the report until the longest pause.
  gNowMs += 5000;
  EXPECT_EQ(Pass(), "===> Request Failure retry :0\n");
  EXPECT_EQ(next_ms_, (kLongestDoubledPauseSeconds - 5) * 1000);
  gNowMs += next_ms_;
  gScript.calls.clear();
  gRandom = 5;  // the top of the second cut's range, 5 to 10 s
  log = Pass();
  EXPECT_EQ(gScript.calls, kFromUploadInit);
  EXPECT_TRUE(Has(log, "attempt 2 failed (the phone link is down); next in 10 s\n")) << log;
  auto waiting = gUploadQueue.TakeDue(INT64_MAX, nullptr);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->attempts, 0);  // the cut attempts did not count
  EXPECT_EQ(waiting->tries, 2);
  EXPECT_EQ(waiting->link_cuts, 2);

  // The link is back: the pause still holds, then the retry goes; a loss
  // and a return within one attempt cut it too.
  gState.ReportLink(2);
  gScript.calls.clear();
  EXPECT_EQ(Pass(), "===> Request Failure retry :1\n");
  EXPECT_EQ(next_ms_, 10000);
  gNowMs += 10000;
  gScript.link_lost_during_media = true;
  log = Pass();
  EXPECT_TRUE(Has(log, "attempt 3 failed (the phone link is down)")) << log;
  gState.ReportLink(1);
  gNowMs += 20000;
  gScript = Script{};
  log = Pass();
  EXPECT_EQ(gScript.calls, kFromUploadInit);
  EXPECT_TRUE(Has(log, "upload a.mp4: stored after 4 attempts\n")) << log;

  // A counted failure after cuts starts the counted pauses afresh.
  Queue();
  gScript = Script{};
  gScript.node_event = Outcome(RESULT_FAILED, 503, "down");
  log = Pass();
  EXPECT_TRUE(Has(log, "attempt 1 failed (node event, status 503); next in 10 s\n")) << log;
}

// Every clip due now (the operator's retry now) cuts the pause, not the
// link's hold: with no link the retry still waits for the longest pause
// from its attempt's end; with the link it goes at once.
TEST_F(UploadWorkerPaths, AllDueNowCutsThePauseButNotTheLinksHold) {
  Queue();
  gScript.node_event = Outcome(RESULT_FAILED, 503, "down");
  Pass();
  Pass();  // its retry line
  gState.ReportLink(0);
  gNowMs += 1000;
  gUploadQueue.MakeAllDue(gNowMs);
  EXPECT_EQ(Pass(), "");
  EXPECT_EQ(next_ms_, (kLongestDoubledPauseSeconds - 1) * 1000);
  gState.ReportLink(2);
  gScript = Script{};
  const std::string log = Pass();
  EXPECT_EQ(gScript.calls, kWholeRun);
  EXPECT_TRUE(Has(log, "upload a.mp4: stored after 2 attempts\n")) << log;
}

// The parking request goes out with the event node as the RTOS last sent
// it, under its own id, while a clip waits for its retry, before the
// retry's line; codes the worker does not serve are dropped and change
// nothing.
TEST_F(UploadWorkerPaths, ParkingIsServedWhileAClipWaits) {
  Queue();
  gScript.node_event = Outcome(RESULT_FAILED, 503, "down");
  Pass();
  TakeFrames();
  gScript = Script{};
  gScript.parking = Outcome(RESULT_REFUSED, 200, "parked?");
  EXPECT_EQ(Pass(MSG_PARKING_MODE), "");
  EXPECT_EQ(gScript.calls, std::vector<std::string>{"parking CAM1"});
  EXPECT_EQ(
      TakeFrames(),
      (std::vector<Frame>{{MSG_PARKING_MODE, R"({"code":0,"status":200,"message":"parked?"})"}}));
  EXPECT_EQ(state_.parking_result.message, "parked?");
  for (uint32_t code : {uint32_t{MSG_CREATE_TRIP_NODE_EVENT}, uint32_t{MSG_TRIP_NODE_UPLOAD},
                        uint32_t{MSG_MEDIA_UPLOAD}, uint32_t{MSG_TRIP_NODE_UPLOAD_STATUS},
                        uint32_t{MSG_VIDEO_UPLOAD_DONE}}) {
    EXPECT_EQ(Pass(code), "") << std::hex << code;
  }
  EXPECT_TRUE(TakeFrames().empty());
  EXPECT_EQ(gUploadQueue.size(), 1u);
  // The armed retry's line waits for the first pass with an empty slot.
  EXPECT_EQ(Pass(), "===> Request Failure retry :0\n");
}

// What each answer carried is in the shared record and in the run before
// the next step; the endpoint follows the run's type. An event node sent
// while the video uploads is for the next clip: this one reports its own.
TEST_F(UploadWorkerPaths, EachStepGetsTheRunWithWhatTheEarlierAnswersCarried) {
  gScript.rewrite_during_media = true;
  Queue();
  Pass();
  ASSERT_EQ(gScript.runs.size(), 4u);
  EXPECT_EQ(gScript.node_kind, "MayDay");
  EXPECT_EQ(gScript.runs[0].event_node_id, "");
  EXPECT_EQ(gScript.runs[1].event_node_id, "E-a.mp4");
  EXPECT_EQ(gScript.runs[2].targets.video_url, "https://store.test/bucket");
  EXPECT_EQ(gScript.runs[2].targets.video_key, "clips/a.mp4");
  EXPECT_EQ(gScript.runs[3].video_name, "a.mp4");
  const EventRecord stored = gState.SnapshotEventNode();
  EXPECT_EQ(stored.event_node_id, "E-a.mp4");
  EXPECT_EQ(stored.targets.video_key, "clips/a.mp4");
  EXPECT_EQ(stored.video_name, "next.mp4");
}

// A full queue refuses the new clip (the event thread says so) and the
// worker sends its failure frame; no queued clip is dropped.
TEST_F(UploadWorkerPaths, AFullQueueRefusesTheNewClipWithAFrame) {
  for (std::size_t i = 0; i < kUploadQueueBound; ++i) {
    Announce(("clip-" + std::to_string(i) + ".mp4").c_str());
    Queue();
  }
  Announce("one-too-many.mp4");
  const EventRecord run = gState.SnapshotEventNode();
  EXPECT_EQ(gUploadQueue.Add(run, true, gNowS), QueueAdd::kFull);
  gScript.node_event = Outcome(RESULT_FAILED, 503, "down");  // the first clip stays queued
  Pass();
  const std::vector<Frame> frames = TakeFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], (Frame{MSG_TRIP_NODE_UPLOAD_STATUS,
                              R"({"code":0,"status":0,"message":"UPLOAD_QUEUE_FULL"})"}));
  EXPECT_EQ(gUploadQueue.size(), kUploadQueueBound);
}

// Each doubled pause is drawn from the whole range between the first pause
// and it: `random` picks the point, wrapping at the range's width.
TEST(UploadWorker, RetryPausesDoubleWithFullJitterUpToFifteenMinutes) {
  struct Case {
    int32_t failures;
    int64_t base;
    uint32_t random;
    int64_t pause;
  } cases[] = {
      {1, 30, 7, 30},       {2, 30, 0, 30},
      {2, 30, 30, 60},      {2, 30, 5, 35},
      {2, 30, 31, 30},      {3, 30, 90, 120},
      {6, 30, 870, 900},    {40, 30, 870, 900},
      {40, 30, 871, 30},    {1, 0, 3, 0},
      {2, 0, 0, 1},         {2, 0, 1, 2},
      {3, 86400, 9, 86400}, {40, 600, 300, 900},
      {40, 600, 301, 600},  {40, 30, UINT32_MAX, 30 + static_cast<int64_t>(UINT32_MAX % 871)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryPauseAfter(c.failures, c.base, c.random), c.pause)
        << c.failures << " " << c.base << " " << c.random;
  }
}

TEST(UploadWorker, RetryPauseReadsADecimalPrefixIsNeverNegativeAndAtMostOneDay) {
  struct Case {
    const char* value;  // null: unset
    unsigned seconds;
  } cases[] = {
      {nullptr, 30},
      {"5", 5},
      {"0", 0},
      {"abc", 0},
      {"", 0},
      {" 7s", 7},
      {"-3", 0},
      {"+2", 2},
      {"86400", 86400},
      {"86401", 86400},
      {"99999999999999", 86400},
      {"100000000000000000000", 86400},  // beyond long: strtol's clamp, then one day
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QX_ENV_VIDEO_UPLOD_RETRY_TIME", c.value, 1);
    } else {
      unsetenv("QX_ENV_VIDEO_UPLOD_RETRY_TIME");
    }
    EXPECT_EQ(RetryPauseSeconds(), c.seconds) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QX_ENV_VIDEO_UPLOD_RETRY_TIME");
}

}  // namespace

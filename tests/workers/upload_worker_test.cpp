// The upload worker's own paths, with its cloud and store steps replaced by
// scripted ones: what it retries, what it reports as FAIL, which frames the
// RTOS gets, and which copy of the event node each step sees.
#include "workers/upload_worker.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/phone_link.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "fake_notifier.h"
#include "queue/upload_entry_codec.h"
#include "rtos/messages.h"
#include "tests/queue/model_file_system.h"

namespace {

void SetRetryPause(std::int64_t seconds) {
  Settings settings = ProcessSettings();
  settings.retry_pause_s = seconds;
  InstallSettings(settings);
}

RequestResult Outcome(ResultStatus status, int32_t http_code, const char* message) {
  RequestResult result;
  result.status = status;
  result.http_code = http_code;
  result.message.Set(message);
  return result;
}

const RequestResult kOk = Outcome(RESULT_OK, 200, "ok");

ClipIdentity Identity(int64_t size, int64_t modified_ns);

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
  std::set<std::string> gone;  // names missing from the card, whatever `card` says
  ClipIdentity expected;       // what the media upload was told to find
  bool card_removed_during_media = false;
  // Sent by the "RTOS" while the video uploads, with the keeper's pass that
  // follows it on its own thread in the daemon.
  const char* queued_during_media = nullptr;
  UploadWorkerState* keeper = nullptr;
  // Where the worker keeps the queue, and what it held as each step began.
  QueueStore* store = nullptr;
  std::vector<std::vector<UploadEntry>> kept;
};

Script gScript;

// The entries as the store holds them now.
std::vector<UploadEntry> Kept() {
  std::vector<UploadEntry> entries;
  if (gScript.store == nullptr) return entries;
  for (const StoredEntry& stored : gScript.store->Load(kUploadQueueBound)) {
    UploadEntry entry;
    entry.id = stored.id;
    std::string why;
    if (DecodeUploadEntry(stored.payload, &entry, &why) == EntryDecode::kWhole) {
      entries.push_back(entry);
    }
  }
  return entries;
}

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
  gScript.kept.push_back(Kept());
  if (gScript.card_removed_during_media) gUploadQueue.CardRemoved();
  if (gScript.queued_during_media != nullptr) {
    EventRecord next = run;
    next.video_name.Set(gScript.queued_during_media);
    gUploadQueue.Add(next, true, 0);
    QueueKeeperPass(gScript.keeper);
  }
  gScript.expected = expected != nullptr ? *expected : ClipIdentity{};
  if (gScript.rewrite_during_media) {
    gState.EditNode(SHARED_EVENT_NODE, [](NodeRecord& event) { event.video_name.Set("next.mp4"); });
  }
  if (gScript.link_lost_during_media) gPhoneLink.Report(0);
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
  gScript.kept.push_back(Kept());
  return gScript.status_update;
}

RequestResult Parking(const NodeRecord& node, const Account&) {
  gScript.calls.push_back("parking " + std::string(node.camera_id.c_str()));
  return gScript.parking;
}

VideoOpen FindClip(const char* name, ClipIdentity* identity) {
  if (gScript.gone.count(name) != 0) return VideoOpen::kUnreadable;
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

ClipIdentity Identity(int64_t size, int64_t modified_ns) {
  ClipIdentity identity;
  identity.known = true;
  identity.size = size;
  identity.modified_ns = modified_ns;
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
    SetRetryPause(10);
    Announce("a.mp4");
    TakeSentRecords();
  }
  void TearDown() override {
    SetRetryPause(kDefaultRetryPauseS);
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
  // The clip queued, its first attempt failed at the node event; the script
  // fresh for what follows.
  void QueueAndFailOnce() {
    Queue();
    gScript.node_event = Outcome(RESULT_FAILED, 503, "down");
    Pass();
    Pass();  // its retry line
    TakeFrames();
    gScript = Script{};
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
      {"other modification time", &Script::node_event, VideoOpen::kOpened, Identity(100, 8), 0,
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
    gPhoneLink.Report(0);  // give-ups do not wait for the link
    gNowMs += 10000 + c.age_s * 1000 + kLongestDoubledPauseSeconds * 1000;
    EXPECT_EQ(Pass(), c.line);
    EXPECT_TRUE(gScript.calls.empty());
    EXPECT_EQ(TakeFrames(),
              (std::vector<Frame>{
                  {MSG_TRIP_NODE_UPLOAD_STATUS,
                   std::string(R"({"code":0,"status":0,"message":")") + c.message + R"("})"}}));
    EXPECT_EQ(gUploadQueue.size(), 0u);
    TearDown();
  }
}

// The 3 days are the time the daemon saw the clip wait: a wall clock set
// or stepped days ahead ages no clip, and the count goes on from where an
// earlier run of the daemon left it.
TEST_F(UploadWorkerPaths, TheThreeDaysAreTheTimeTheDaemonSawPass) {
  QueueAndFailOnce();
  gNowS += 4 * 24 * 3600;  // GPS time arriving, a bad RTC
  gNowMs += 10000;
  Pass();
  EXPECT_EQ(gScript.calls, kWholeRun);
  EXPECT_EQ(gUploadQueue.size(), 0u);
  gNowS -= 4 * 24 * 3600;

  UploadEntry kept;
  kept.id = 7;
  kept.node = gState.SnapshotEventNode();
  kept.waited_ms = kGiveUpAfterSeconds * 1000 - 5000;
  gUploadQueue.Restore({kept});
  gUploadQueue.Resume();
  gScript.node_event = Outcome(RESULT_FAILED, 503, "down");
  Pass();  // 5 s short of the bound: attempted
  Pass();  // its retry line
  EXPECT_EQ(gUploadQueue.size(), 1u);
  gNowMs += 10000;
  EXPECT_EQ(Pass(), "upload a.mp4: given up, not stored within 3 days\n");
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
  gPhoneLink.Report(0);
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
  EXPECT_EQ(waiting->attempts_counted, 0);  // the cut attempts did not count
  EXPECT_EQ(waiting->attempts_ended, 2);
  EXPECT_EQ(waiting->link_cuts, 2);

  // The link is back: the pause still holds, then the retry goes; a loss
  // and a return within one attempt cut it too.
  gPhoneLink.Report(2);
  gScript.calls.clear();
  EXPECT_EQ(Pass(), "===> Request Failure retry :1\n");
  EXPECT_EQ(next_ms_, 10000);
  gNowMs += 10000;
  gScript.link_lost_during_media = true;
  log = Pass();
  EXPECT_TRUE(Has(log, "attempt 3 failed (the phone link is down)")) << log;
  gPhoneLink.Report(1);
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
  gPhoneLink.Report(0);
  gNowMs += 1000;
  gUploadQueue.MakeAllDue(gNowMs);
  EXPECT_EQ(Pass(), "");
  EXPECT_EQ(next_ms_, (kLongestDoubledPauseSeconds - 1) * 1000);
  gPhoneLink.Report(2);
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
  // The armed retry's line waits for the first pass with an empty slot.
  EXPECT_EQ(Pass(), "===> Request Failure retry :0\n");
  for (uint32_t code : {uint32_t{MSG_CREATE_TRIP_NODE_EVENT}, uint32_t{MSG_TRIP_NODE_UPLOAD},
                        uint32_t{MSG_MEDIA_UPLOAD}, uint32_t{MSG_TRIP_NODE_UPLOAD_STATUS},
                        uint32_t{MSG_ACKNOWLEDGE}}) {
    EXPECT_EQ(Pass(code), "") << std::hex << code;
  }
  EXPECT_TRUE(TakeFrames().empty());
  EXPECT_EQ(gUploadQueue.size(), 1u);
}

// What each answer carried is in the run before the next step, and of it
// the shared record keeps what passes to the next clip (the node id, not the
// targets); the endpoint follows the run's type. An event node sent while
// the video uploads is for the next clip: this one reports its own.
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
  EXPECT_EQ(stored.targets.video_key, "");
  EXPECT_EQ(stored.video_name, "next.mp4");
}

// A full queue holds the new clip for the keeper, which first lets go of
// the entries whose files are gone or replaced (each with its line and
// frame), and refuses the new clip (line and frame) only if it is still
// full. A missing file says nothing while the card is out, and a clip in
// the store is kept whatever its file.
TEST_F(UploadWorkerPaths, AFullQueueLetsGoOfClipsNoLongerOnTheCardBeforeItRefuses) {
  const std::string refused = "upload one-too-many.mp4: refused, the queue holds 64 clips\n";
  struct Case {
    const char* name;
    std::set<std::string> gone;
    bool card_out;
    bool replaced;  // every file on the card is another since its first attempt
    std::string log;
    std::vector<std::string> messages;
    std::size_t size;
  };
  const Case cases[] = {
      {"every file there", {}, false, false, refused, {"UPLOAD_QUEUE_FULL"}, kUploadQueueBound},
      {"one gone",
       {"clip-3.mp4"},
       false,
       false,
       "upload clip-3.mp4: given up, its file is gone from the card\n",
       {"VIDEO_GONE"},
       kUploadQueueBound},
      {"one gone, the stored one kept",
       {"clip-0.mp4", "clip-5.mp4"},
       false,
       false,
       "upload clip-5.mp4: given up, its file is gone from the card\n",
       {"VIDEO_GONE"},
       kUploadQueueBound},
      {"gone while the card is out",
       {"clip-3.mp4"},
       true,
       false,
       refused,
       {"UPLOAD_QUEUE_FULL"},
       kUploadQueueBound},
      {"all replaced", {}, false, true, "", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (std::size_t i = 0; i < kUploadQueueBound; ++i) {
      Announce(("clip-" + std::to_string(i) + ".mp4").c_str());
      Queue();
    }
    // Every clip was attempted once, and the first is in the store.
    std::vector<UploadEntry> entries = gUploadQueue.IdleEntries();
    for (UploadEntry& entry : entries) {
      entry.identity = Identity(100, 7);
      entry.stored = entry.node.video_name == "clip-0.mp4";
      gUploadQueue.Reschedule(entry);
    }
    Announce("one-too-many.mp4");
    EXPECT_EQ(gUploadQueue.Add(gState.SnapshotEventNode(), true, gNowS), QueueAdd::kHeld);
    gScript.gone = c.gone;
    if (c.card_out) gUploadQueue.CardRemoved();
    if (c.replaced) gScript.on_card = Identity(100, 9);
    testing::internal::CaptureStdout();
    QueueKeeperPass(&state_);
    const std::string log = testing::internal::GetCapturedStdout();
    if (c.replaced) {
      EXPECT_TRUE(Has(log, "upload clip-1.mp4: given up, its file is another file now\n")) << log;
      EXPECT_FALSE(Has(log, "refused")) << log;
      std::size_t frames = 0;
      for (const Frame& frame : TakeFrames()) {
        EXPECT_EQ(frame.text, R"({"code":0,"status":0,"message":"VIDEO_REPLACED"})");
        ++frames;
      }
      EXPECT_EQ(frames, kUploadQueueBound - 1);
      EXPECT_EQ(gUploadQueue.size(), 2u);  // the stored clip and the new one
    } else {
      EXPECT_EQ(log, c.log);
      std::vector<Frame> expected;
      for (const std::string& message : c.messages) {
        expected.push_back({MSG_TRIP_NODE_UPLOAD_STATUS,
                            R"({"code":0,"status":0,"message":")" + message + R"("})"});
      }
      EXPECT_EQ(TakeFrames(), expected);
      EXPECT_EQ(gUploadQueue.size(), c.size);
    }
    EXPECT_FALSE(gUploadQueue.holds_clips());
    TearDown();
  }
  // Held clips as many as the queue holds: the next is refused at once,
  // with the event thread's line and the worker's frame.
  for (std::size_t i = 0; i < 2 * kUploadQueueBound; ++i) {
    Announce(("clip-" + std::to_string(i) + ".mp4").c_str());
    Queue();
  }
  Announce("one-too-many.mp4");
  EXPECT_EQ(gUploadQueue.Add(gState.SnapshotEventNode(), true, gNowS), QueueAdd::kFull);
  gScript.node_event = Outcome(RESULT_FAILED, 503, "down");  // the first clip stays queued
  Pass();
  const std::vector<Frame> frames = TakeFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], (Frame{MSG_TRIP_NODE_UPLOAD_STATUS,
                              R"({"code":0,"status":0,"message":"UPLOAD_QUEUE_FULL"})"}));
  EXPECT_EQ(gUploadQueue.size(), kUploadQueueBound);
}

// While the RTOS says the card is out, a clip whose file is missing waits
// without a count and without a frame; the card back makes it due at once.
// A formatted card is in: the missing file is gone. A card taken out during
// an attempt makes the attempt not count either.
TEST_F(UploadWorkerPaths, AClipWaitsWhileItsCardIsOut) {
  QueueAndFailOnce();
  // A card event says nothing of the cloud the clip waits out.
  gUploadQueue.CardIn(true);
  EXPECT_EQ(Pass(), "");
  EXPECT_TRUE(gScript.calls.empty());
  gUploadQueue.CardRemoved();
  gScript.card = VideoOpen::kUnreadable;
  gNowMs += 10000;
  EXPECT_EQ(Pass(), "upload a.mp4: its card is out; waiting for it\n");
  EXPECT_TRUE(gScript.calls.empty());
  EXPECT_TRUE(TakeFrames().empty());
  EXPECT_EQ(Pass(), "");
  EXPECT_EQ(next_ms_, 10000);  // its own pause, not doubled
  gNowMs += 10000;
  EXPECT_EQ(Pass(), "upload a.mp4: its card is out; waiting for it\n");
  gNowMs += 1000;
  gUploadQueue.CardIn(true);
  gScript.card = VideoOpen::kOpened;
  const std::string log = Pass();
  EXPECT_TRUE(Has(log, "upload a.mp4: stored after 2 attempts\n")) << log;

  // Formatted: in, and the missing file is gone.
  SetUp();
  QueueAndFailOnce();
  gUploadQueue.CardRemoved();
  gUploadQueue.CardIn(false);
  gScript.card = VideoOpen::kUnreadable;
  gNowMs += 10000;
  EXPECT_EQ(Pass(), "upload a.mp4: given up, its file is gone from the card\n");
  EXPECT_EQ(gUploadQueue.size(), 0u);
  TakeFrames();

  // Out during the attempt: not counted, and due at once when it is back.
  SetUp();
  Queue();
  gScript.media = Outcome(RESULT_FAILED, 0, "");
  gScript.card_removed_during_media = true;
  EXPECT_TRUE(Has(Pass(), "upload a.mp4: attempt 1 failed (the card was out); next in 10 s\n"));
  gScript = Script{};
  gScript.card = VideoOpen::kUnreadable;
  // Not due before the card is back or the pause is over.
  EXPECT_EQ(Pass(), "===> Request Failure retry :0\n");
  gUploadQueue.CardIn(true);
  gScript.card = VideoOpen::kOpened;
  EXPECT_TRUE(Has(Pass(), "upload a.mp4: stored after 2 attempts\n"));
  EXPECT_EQ(gScript.calls, kFromUploadInit);
}

// What the card holds as each step begins: the attempt written as started
// before it runs (one write, not one per step), "stored" written the
// moment the store acknowledged the clip, before the status update; a clip
// queued during another's transfer is on the card before that transfer
// ends, from the keeper's pass.
TEST_F(UploadWorkerPaths, TheCardHoldsEachStepBeforeTheNextHappens) {
  QueueStore store;  // in memory: the writes as a folder would get them
  state_.store = &store;
  gScript.store = &store;
  UploadWorkerState keeper;
  keeper.steps = &kScripted;
  keeper.store = &store;
  gScript.keeper = &keeper;
  gScript.queued_during_media = "b.mp4";
  Queue();
  gScript.status_update = Outcome(RESULT_FAILED, 503, "down");
  Pass();
  ASSERT_EQ(gScript.kept.size(), 2u);
  ASSERT_EQ(gScript.kept[0].size(), 1u);
  EXPECT_EQ(gScript.kept[0][0].attempts_started, 1);
  EXPECT_EQ(gScript.kept[0][0].attempts_ended, 0);
  EXPECT_FALSE(gScript.kept[0][0].stored);
  ASSERT_EQ(gScript.kept[1].size(), 2u);  // b.mp4 is there during a's status update
  EXPECT_TRUE(gScript.kept[1][0].stored);
  EXPECT_EQ(gScript.kept[1][0].node.event_node_id, "E-a.mp4");
  EXPECT_EQ(gScript.kept[1][0].node.targets.video_key, "clips/a.mp4");
  EXPECT_EQ(gScript.kept[1][1].node.video_name, "b.mp4");
  // The attempt's end: written, and started equals ended.
  const std::vector<UploadEntry> after = Kept();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].attempts_started, 1);
  EXPECT_EQ(after[0].attempts_ended, 1);
  EXPECT_EQ(UnendedAttempts(after[0]), 0);
}

// An entry whose attempts ended the daemon 3 times goes behind every other
// entry; at 8 it is given up, with its line and frame.
TEST_F(UploadWorkerPaths, AClipWhoseAttemptsNeverEndHoldsNoOtherBack) {
  struct Case {
    int32_t unended;
    std::vector<std::string> order;  // the clips in the order their node events went
    const char* line;
  };
  const Case cases[] = {
      {2, {"a.mp4", "b.mp4"}, nullptr},
      {3, {"b.mp4", "a.mp4"}, nullptr},
      {7, {"b.mp4", "a.mp4"}, nullptr},
      {8, {"b.mp4"}, "upload a.mp4: given up, 8 attempts never ended\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unended);
    SetUp();
    UploadEntry hostage;
    hostage.id = 1;
    hostage.node = gState.SnapshotEventNode();
    hostage.attempts_started = c.unended + 1;
    hostage.attempts_ended = 1;
    UploadEntry other;
    other.id = 2;
    Announce("b.mp4");
    other.node = gState.SnapshotEventNode();
    gUploadQueue.Restore({hostage, other});
    gUploadQueue.Resume();
    std::string log = Pass();
    log += Pass();
    std::vector<std::string> order;
    for (const EventRecord& run : gScript.runs) {
      if (order.empty() || order.back() != run.video_name.c_str()) {
        order.emplace_back(run.video_name.c_str());
      }
    }
    EXPECT_EQ(order, c.order);
    if (c.line != nullptr) {
      EXPECT_TRUE(Has(log, c.line)) << log;
      const std::vector<Frame> frames = TakeFrames();
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().text, R"({"code":0,"status":0,"message":"GAVE_UP"})");
    }
    EXPECT_EQ(gUploadQueue.size(), 0u);
    TearDown();
  }
}

// A kept queue waits for a login: any login that gave the account a token
// resumes it, whichever request asked for it (event 13's, a later one after
// a failed first, the one after a 401).
TEST_F(UploadWorkerPaths, EveryLoginResumesTheKeptQueue) {
  UploadEntry kept;
  kept.id = 3;
  kept.node = gState.SnapshotEventNode();
  gUploadQueue.Restore({kept});
  EXPECT_EQ(Pass(), "");
  EXPECT_TRUE(gScript.calls.empty());
  gState.StoreAnswer(LoginToken{"fresh"}, nullptr);
  EXPECT_TRUE(Has(Pass(), "upload a.mp4: stored after 1 attempts\n"));
}

// A write that fails is said in a line and tried again at the next pass.
TEST_F(UploadWorkerPaths, AFailedWriteIsTriedAgainAtTheNextPass) {
  ModelFileSystem card;
  testing::internal::CaptureStdout();
  OpenedQueue opened = OpenQueueStore(ModelFileSystem::kFolder, kUploadQueueBound, card.Table());
  (void)testing::internal::GetCapturedStdout();
  ASSERT_FALSE(opened.store.in_memory());
  state_.store = &opened.store;
  Queue();
  // Not due: only the write is at stake.
  for (UploadEntry entry : gUploadQueue.IdleEntries()) {
    entry.due_ms = INT64_MAX / 2;
    gUploadQueue.Reschedule(entry);
  }
  card.CutAt(card.steps() + 1);  // every operation from the next one fails
  const std::string log = Pass();
  EXPECT_EQ(log,
            "upload queue: entry 1 not written (Input/output error); kept in memory, tried again "
            "at the next pass\n");
  card.CutAt(0);
  EXPECT_EQ(Pass(), "");
  EXPECT_EQ(opened.store.Load(kUploadQueueBound).size(), 1u);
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

// The value's reading and its lines are the settings' (tests/core); the
// worker waits what the start installed.
TEST(UploadWorker, RetryPauseIsTheInstalledSetting) {
  EXPECT_EQ(RetryPauseSeconds(), 30u);
  SetRetryPause(5);
  EXPECT_EQ(RetryPauseSeconds(), 5u);
  SetRetryPause(kDefaultRetryPauseS);
}

}  // namespace

// The upload worker's own paths, with its cloud and store steps replaced by
// scripted ones: what it retries, what it reports as FAIL, which frames the
// RTOS gets, and which copy of the event node each step sees.
#include "workers/upload_worker.h"

#include <gtest/gtest.h>

#include <climits>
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

RequestResult Media(const EventRecord& run) {
  gScript.calls.push_back("media");
  gScript.runs.push_back(run);
  if (gScript.rewrite_during_media) {
    gState.EditNode(SHARED_EVENT_NODE, [](NodeRecord& event) { event.video_name.Set("next.mp4"); });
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

const UploadSteps kScripted = {NodeEvent, UploadInit, Media, StatusUpdate, Parking};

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
    gScript = Script{};
    state_.steps = &kScripted;
    setenv("QX_ENV_VIDEO_UPLOD_RETRY_TIME", "0", 1);
    gState.EditNode(SHARED_EVENT_NODE, [](NodeRecord& event) {
      event.video_name.Set("a.mp4");
      event.node_type.Set("MayDay");
      event.camera_id.Set("CAM1");
    });
    TakeSentRecords();
  }
  void TearDown() override {
    unsetenv("QX_ENV_VIDEO_UPLOD_RETRY_TIME");
    gState.TakeCommand(SLOT_UPLOAD);
    gState.Reset();
  }
  // One pass with `code` in the slot (0: none), its log captured.
  std::string Pass(uint32_t code) {
    if (code != 0) gState.PostCommand(SLOT_UPLOAD, code);
    testing::internal::CaptureStdout();
    UploadWorkerPass(&state_);
    return testing::internal::GetCapturedStdout();
  }
  UploadWorkerState state_;
};

// A failed node event or upload init arms the retry: reported, the later
// steps skipped, and the whole run repeated on the next empty pass, from a
// fresh copy of the event node.
TEST_F(UploadWorkerPaths, AFailedCloudStepIsReportedAndTheWholeRunRetried) {
  struct Case {
    const char* name;
    bool node_event_fails;
    MessageId reported;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"node event", true, MSG_CREATE_TRIP_NODE_EVENT, {"node event"}},
      {"upload init", false, MSG_TRIP_NODE_UPLOAD, {"node event", "upload init"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const RequestResult failed = Outcome(RESULT_FAILED, 503, "down");
    (c.node_event_fails ? gScript.node_event : gScript.upload_init) = failed;

    EXPECT_EQ(Pass(MSG_UPLOAD_ALL), "");
    EXPECT_EQ(gScript.calls, c.calls);
    EXPECT_EQ(TakeFrames(),
              (std::vector<Frame>{{c.reported, R"({"code":0,"status":503,"message":"down"})"}}));
    EXPECT_EQ(state_.retry_command, uint32_t{MSG_UPLOAD_ALL});

    // The RTOS sends the next event node before the retry: the retry takes it.
    gState.EditNode(SHARED_EVENT_NODE, [](NodeRecord& event) { event.video_name.Set("b.mp4"); });
    gScript = Script{};
    const int32_t counter = state_.retry_counter;
    const std::string log = Pass(0);
    EXPECT_EQ(log.rfind("===> Request Failure retry :" + std::to_string(counter) + "\n", 0), 0u)
        << log;
    EXPECT_NE(log.find("b.mp4 has been SUCCESSFULLY uploaded"), std::string::npos) << log;
    EXPECT_EQ(state_.retry_counter, counter + 1);
    EXPECT_EQ(state_.retry_command, 0u);
    EXPECT_EQ(gScript.calls,
              (std::vector<std::string>{"node event", "upload init", "media", "status update"}));
    ASSERT_FALSE(gScript.runs.empty());
    EXPECT_EQ(gScript.runs[0].video_name, "b.mp4");
    EXPECT_EQ(TakeFrames(), (std::vector<Frame>{{MSG_TRIP_NODE_UPLOAD_STATUS,
                                                 R"({"code":1,"status":200,"message":"ok"})"}}));
    TearDown();
  }
}

// A failed media upload is not retried: it is reported, and the status
// update tells the service FAIL for both files. The closing line says
// whether the file got to the store and the service heard of it.
TEST_F(UploadWorkerPaths, UploadOutcomeGoesIntoTheStatusUpdateNotIntoARetry) {
  struct Case {
    bool media_ok;
    bool status_ok;
    const char* status;
    const char* line;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {true,
       true,
       "COMPLETED",
       "has been SUCCESSFULLY uploaded",
       {{MSG_TRIP_NODE_UPLOAD_STATUS, R"({"code":1,"status":200,"message":"ok"})"}}},
      {true,
       false,
       "COMPLETED",
       "has been FAILED",
       {{MSG_TRIP_NODE_UPLOAD_STATUS, R"({"code":0,"status":500,"message":"no"})"}}},
      {false,
       true,
       "FAIL",
       "has been FAILED",
       {{MSG_MEDIA_UPLOAD, R"({"code":0,"status":403,"message":""})"},
        {MSG_TRIP_NODE_UPLOAD_STATUS, R"({"code":1,"status":200,"message":"ok"})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + std::string(" ") + c.line);
    SetUp();
    if (!c.media_ok) gScript.media = Outcome(RESULT_FAILED, 403, "");
    if (!c.status_ok) gScript.status_update = Outcome(RESULT_FAILED, 500, "no");

    const std::string log = Pass(MSG_UPLOAD_ALL);
    EXPECT_EQ(log, std::string("\n======================>>> a.mp4 ") + c.line + "\n\n");
    EXPECT_EQ(TakeFrames(), c.frames);
    EXPECT_EQ(state_.retry_command, 0u);
    ASSERT_EQ(gScript.runs.size(), 4u);
    const NodeRecord& reported = gScript.runs[3];
    EXPECT_EQ(reported.video_upload_status, c.status);
    EXPECT_EQ(reported.map_upload_status, c.status);
    const NodeRecord stored = gState.SnapshotEventNode();
    EXPECT_EQ(stored.video_upload_status, c.status);
    EXPECT_EQ(stored.map_upload_status, c.status);
    TearDown();
  }
}

// What each answer carried is in the shared record and in the run before
// the next step; the endpoint follows the run's type. An event node sent
// while the video uploads is for the next run: this one reports its own.
TEST_F(UploadWorkerPaths, EachStepGetsTheRunWithWhatTheEarlierAnswersCarried) {
  gScript.rewrite_during_media = true;
  Pass(MSG_UPLOAD_ALL);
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

// The parking request goes out with the event node as the RTOS last sent
// it, its outcome is reported under its own id, and a code in the slot goes
// before an armed retry, which stays armed.
TEST_F(UploadWorkerPaths, ParkingIsReportedAndGoesBeforeAnArmedRetry) {
  gScript.parking = Outcome(RESULT_REFUSED, 200, "parked?");
  state_.retry_command = MSG_UPLOAD_ALL;
  EXPECT_EQ(Pass(MSG_PARKING_MODE), "");
  EXPECT_EQ(gScript.calls, std::vector<std::string>{"parking CAM1"});
  EXPECT_EQ(
      TakeFrames(),
      (std::vector<Frame>{{MSG_PARKING_MODE, R"({"code":0,"status":200,"message":"parked?"})"}}));
  EXPECT_EQ(state_.retry_command, uint32_t{MSG_UPLOAD_ALL});
  EXPECT_EQ(state_.retry_counter, 0);
  EXPECT_EQ(state_.parking_result.message, "parked?");
}

TEST(UploadWorker, DropsSingleStepCodesAndAnArmedRetryWaitsForAnEmptyPass) {
  TakeSentRecords();
  UploadWorkerState state;
  state.retry_command = MSG_UPLOAD_ALL;
  for (uint32_t code : {uint32_t{MSG_CREATE_TRIP_NODE_EVENT}, uint32_t{MSG_TRIP_NODE_UPLOAD},
                        uint32_t{MSG_MEDIA_UPLOAD}, uint32_t{MSG_TRIP_NODE_UPLOAD_STATUS},
                        uint32_t{MSG_VIDEO_UPLOAD_DONE}}) {
    gState.PostCommand(SLOT_UPLOAD, code);
    testing::internal::CaptureStdout();
    UploadWorkerPass(&state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << std::hex << code;
    EXPECT_EQ(gState.TakeCommand(SLOT_UPLOAD), 0u);
  }
  EXPECT_EQ(state.retry_counter, 0);
  EXPECT_EQ(state.retry_command, uint32_t{MSG_UPLOAD_ALL});
  EXPECT_TRUE(TakeSentRecords().empty());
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

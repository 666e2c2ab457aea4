#include "cloud/builders.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cloud_test_support.h"

// The base URLs stay empty in most of these tests, so every URL is a path
// alone: libcurl refuses it before any connection and each request fails at
// once with status 1. What the builders do around the request still shows.
// Where the URL matters, the base is an http one: that is refused before any
// connection too, with a line naming the URL as libcurl got it.

namespace {

using BuildersTest = CloudTest;

struct BuilderRun {
  RequestResult result;
  std::string printed;
};

// The upload worker's copy of the event node for one run.
EventRecord RunCopy() { return gState.SnapshotEventNode(); }

// The builders as the workers call them, on fresh copies of the shared state.
RequestResult SendParkingMode() {
  return ParkingMode(gState.SnapshotEventNode(), gState.SnapshotAccount());
}
RequestResult SendTripInit() {
  return TripInit(gState.SnapshotTripNode(), gState.SnapshotAccount());
}
RequestResult SendCreateTripNode() {
  return CreateTripNode(gState.SnapshotTripNode(), gState.SnapshotAccount());
}

constexpr char kHttpBase[] = "http://mediarelay.invalid";

// The URL of the one request in `printed` that was refused for its http
// scheme; empty when no request was made.
std::string SentUrl(const std::string& printed) {
  const std::string head = "Refused ";
  const std::string tail = ": only https URLs are allowed\n";
  const std::size_t at = printed.find(head);
  if (at == std::string::npos) return "";
  const std::size_t end = printed.find(tail, at);
  EXPECT_NE(end, std::string::npos) << printed;
  EXPECT_EQ(printed.find(head, end), std::string::npos) << "more than one request: " << printed;
  return printed.substr(at + head.size(), end - at - head.size());
}

// libcurl's own words for the two refusals, which every failed transfer
// prints.
constexpr char kNoUrlLine[] = "transfer error:3 URL using bad/illegal format or missing URL\n";

constexpr char kNoHttpLine[] =
    "transfer error:1 Protocol \"http\" not supported or disabled in libcurl\n";

std::string Refused(const std::string& path) {
  return "Refused " + std::string(kHttpBase) + path + ": only https URLs are allowed\n";
}

// The whole account of a request refused for its scheme.
std::string RefusedInFull(const std::string& path) { return Refused(path) + kNoHttpLine; }

template <typename Builder>
BuilderRun RunBuilder(Builder builder) {
  BuilderRun run;
  testing::internal::CaptureStdout();
  run.result = builder();
  run.printed = testing::internal::GetCapturedStdout();
  return run;
}

TEST_F(BuildersTest, BuildersPrintTheirEntryLineAndReturnTheExchangesResult) {
  gState.EditEventNode([&](EventRecord& e) { e.camera_id.Set("CAM9"); });
  gState.EditNode(SHARED_TRIP_NODE, [&](NodeRecord& t) { t.trip_id.Set("T1"); });
  struct Case {
    RequestResult (*builder)();
    const char* line;
  };
  const Case cases[] = {
      {SendParkingMode, "==> ParkingMode[CAM9]\n"},
      {SendTripInit, "==> TripInit\n"},
      {SendCreateTripNode, "==> CreateTripNode\n"},
      {[] {
         EventRecord run = RunCopy();
         return TripNodeUpload(run, gState.SnapshotAccount());
       },
       "==> TripNodeUpload\n"},
  };
  for (const Case& c : cases) {
    BuilderRun run = RunBuilder(c.builder);
    EXPECT_EQ(run.printed, c.line + std::string(kNoUrlLine));
    EXPECT_EQ(run.result.status, RESULT_FAILED);
    EXPECT_EQ(run.result.http_code, 0);
    EXPECT_EQ(run.result.message, "");
  }
}

// Both node builders share one counter, and a failed request has counted.
TEST_F(BuildersTest, NodeBuildersCountEvenWhenTheRequestFails) {
  RunBuilder(SendCreateTripNode);
  EXPECT_EQ(gState.LastNodeNumber(), 1);
  RunBuilder([] {
    EventRecord run = RunCopy();
    return CreateTripNodeEvent(run, gState.SnapshotAccount(), "MayDay");
  });
  EXPECT_EQ(gState.LastNodeNumber(), 2);
  RunBuilder(SendCreateTripNode);
  EXPECT_EQ(gState.LastNodeNumber(), 3);
}

TEST_F(BuildersTest, NodeEventUrlFollowsTheNodeKindArgument) {
  EventRecord run;
  run.trip_id.Set("T5");
  run.node_type.Set("MayDay");
  gState.EditAccount([&](Account& a) { a.api_base.Set(kHttpBase); });
  BuilderRun out =
      RunBuilder([&] { return CreateTripNodeEvent(run, gState.SnapshotAccount(), "Emergency"); });
  EXPECT_EQ(out.printed,
            "==> CreateTripNodeEvent\n" +
                RefusedInFull("/device/v1/camera/trip/T5/node?deviceType=camera&ut=usr"));
  out = RunBuilder(
      [&] { return CreateTripNodeEvent(run, gState.SnapshotAccount(), run.node_type.c_str()); });
  EXPECT_EQ(SentUrl(out.printed), std::string(kHttpBase) + "/device/v1/camera/trip/T5/mayday");
}

// The run derives from its own type; the event node, which the RTOS may have
// rewritten meanwhile, is the RTOS's and is left as it is.
TEST_F(BuildersTest, TripNodeUploadLeavesTheDerivedAttributes) {
  struct Case {
    const char* node_type;
    const char* attributes;
  };
  const Case cases[] = {{"Emergency", "Emergency"}, {"favorite", "Trip-Node"}, {"", "Trip-Node"}};
  for (const Case& c : cases) {
    EventRecord run;
    run.node_type.Set(c.node_type);
    run.attributes.Set("stale");
    gState.EditEventNode([&](EventRecord& e) { e.node_type.Set("Emergency"); });
    gState.EditEventNode([&](EventRecord& e) { e.attributes.Set("stale"); });
    RunBuilder([&] { return TripNodeUpload(run, gState.SnapshotAccount()); });
    EXPECT_EQ(run.attributes, c.attributes) << c.node_type;
    EXPECT_EQ(gState.SnapshotEventNode().attributes, "stale") << c.node_type;
  }
}

// An id goes into the URL as one segment: it cannot move the request, with
// its bearer token, to another path. One that names no segment is not sent.
TEST_F(BuildersTest, NodeRequestsCarryTheTripIdAsOnePathSegment) {
  EventRecord run;
  run.trip_id.Set("../../../../user/login?singleToken=true#");
  gState.EditAccount([&](Account& a) { a.api_base.Set(kHttpBase); });
  BuilderRun sent =
      RunBuilder([&] { return CreateTripNodeEvent(run, gState.SnapshotAccount(), "MayDay"); });
  EXPECT_EQ(
      SentUrl(sent.printed),
      std::string(kHttpBase) +
          "/device/v1/camera/trip/..%2F..%2F..%2F..%2Fuser%2Flogin%3FsingleToken%3Dtrue%23/mayday");
  gState.EditNode(SHARED_TRIP_NODE, [&](NodeRecord& t) { t.trip_id.Set("a/b"); });
  sent = RunBuilder(SendCreateTripNode);
  EXPECT_EQ(SentUrl(sent.printed),
            std::string(kHttpBase) + "/device/v1/camera/trip/a%2Fb/node?deviceType=camera&ut=usr");

  for (const char* id : {"", ".", ".."}) {
    run.trip_id.Set(id);
    gState.EditNode(SHARED_TRIP_NODE, [&](NodeRecord& t) { t.trip_id.Set(id); });
    const std::string line =
        std::string("===> refused trip id \"") + id + "\": not usable as one URL path segment\n";
    for (BuilderRun out : {RunBuilder([&] {
                             return CreateTripNodeEvent(run, gState.SnapshotAccount(), "Emergency");
                           }),
                           RunBuilder(SendCreateTripNode)}) {
      EXPECT_NE(out.printed.find(line), std::string::npos) << out.printed;
      EXPECT_EQ(out.result.status, RESULT_FAILED) << id;
      EXPECT_EQ(out.result.http_code, 0);
      EXPECT_EQ(out.result.message, "refused trip id");
      EXPECT_EQ(SentUrl(out.printed), "");  // not sent
    }
  }
  // The numbers were taken all the same: 2 + 3 x 2 requests.
  EXPECT_EQ(gState.LastNodeNumber(), 8);
}

// The full URLs are joined into the record and the body is logged before it
// is sent, even though the send then fails.
// The body is the run's: an event node that the RTOS sent while the video
// uploaded (another size, a cleared incident report) is for the next run.
TEST_F(BuildersTest, UploadStatusJoinsTheFullUrlsAndLogsTheBody) {
  gState.EditAccount([&](Account& a) { a.serial.Set("SN1"); });
  EventRecord run;
  run.targets.video_url.SetWhole("https://s/b");
  run.targets.video_key.SetWhole("v.mp4");
  run.video_full_url.SetWhole("stale");
  run.map_full_url.SetWhole("stale");
  run.video_size.Set("0");
  run.incident_report_id.Set("IR-A");
  gState.EditEventNode([&](EventRecord& e) { e = run; });
  gState.EditEventNode([&](EventRecord& e) { e.video_size.Set("777"); });
  gState.EditEventNode([&](EventRecord& e) { e.incident_report_id.Clear(); });
  gState.EditEventNode([&](EventRecord& e) { e.targets.map_url.SetWhole("https://s/m"); });
  gState.EditAccount([&](Account& a) { a.api_base.Set(kHttpBase); });
  BuilderRun out = RunBuilder([&] { return TripNodeUploadStatus(run, gState.SnapshotAccount()); });
  EXPECT_EQ(run.video_full_url, "https://s/b/v.mp4");
  EXPECT_EQ(run.map_full_url, "/");
  EXPECT_EQ(gState.SnapshotEventNode().video_full_url, "stale");
  EXPECT_EQ(
      out.printed,
      "==> TripNodeUploadStatus\n"
      R"({ "requestID": "", "nodeId": "", "incidentReportId": "IR-A", )"
      R"("video_url": "https:\/\/s\/b\/v.mp4", "map_file_url": "\/", "media_size": 0, )"
      R"("videoUploadStatus": "", "mapFileUploadStatus": "", "device_serial": "SN1" })"
      "\n" +
          RefusedInFull("/device/v1/camera/trip/node/upload/status_update?deviceType=camera"));
  EXPECT_EQ(out.result.status, RESULT_FAILED);
}

// The login sends the stored account and leaves it as it was.
TEST_F(BuildersTest, UserLoginSendsTheStoredAccount) {
  gState.EditAccount([&](Account& a) { a.user_email.Set("me@example.test"); });
  gState.EditAccount([&](Account& a) { a.user_password.Set("secret"); });
  gState.EditAccount([&](Account& a) { a.auth_base.Set(kHttpBase); });
  const BuilderRun run = RunBuilder([] { return UserLogin(); });
  EXPECT_EQ(run.printed, "==> UserLogin\n" + RefusedInFull("/user/login?singleToken=true"));
  EXPECT_EQ(gState.SnapshotAccount().user_email, "me@example.test");
  EXPECT_EQ(gState.SnapshotAccount().user_password, "secret");
}

// The two workers build at once while the event thread rewrites the records:
// each thread keeps its own URL, and no node number is lost or doubled.
TEST_F(BuildersTest, TwoWorkersBuildAtOnceWithoutSharingTheirUrls) {
  constexpr int kRounds = 100;
  gState.EditNode(SHARED_TRIP_NODE, [](NodeRecord& trip) { trip.trip_id.Set("TRIP"); });
  gState.EditNode(SHARED_EVENT_NODE, [](NodeRecord& event) { event.trip_id.Set("EVENT"); });
  gState.EditAccount([&](Account& a) { a.api_base.Set(kHttpBase); });
  testing::internal::CaptureStdout();
  std::thread message_worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      SendCreateTripNode();
      SendTripInit();
    }
  });
  std::thread upload_worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      EventRecord run = RunCopy();
      CreateTripNodeEvent(run, gState.SnapshotAccount(), "MayDay");
      TripNodeUpload(run, gState.SnapshotAccount());
      TripNodeUploadStatus(run, gState.SnapshotAccount());
    }
  });
  std::thread event_thread([] {
    for (int i = 0; i < kRounds; ++i) {
      gState.EditNode(SHARED_EVENT_NODE, [&](NodeRecord& event) {
        event.node_type.Set(i % 2 ? "Emergency" : "Favorite");
      });
      gState.EditNode(SHARED_TRIP_NODE,
                      [&](NodeRecord& trip) { trip.latitude.Set(std::to_string(i)); });
      gState.StoreAnswer(LoginToken{std::to_string(i)}, nullptr);  // "Authorization: Bearer <i>"
    }
  });
  message_worker.join();
  upload_worker.join();
  event_thread.join();
  const std::string printed = testing::internal::GetCapturedStdout();
  // Every node and mayday request went to its own thread's URL.
  auto count = [&](const std::string& text) {
    int found = 0;
    for (std::size_t at = printed.find(text); at != std::string::npos;
         at = printed.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  EXPECT_EQ(count(Refused("/device/v1/camera/trip/TRIP/node?deviceType=camera&ut=usr")), kRounds);
  EXPECT_EQ(count(Refused("/device/v1/camera/trip/EVENT/mayday")), kRounds);
  EXPECT_EQ(count("/node?deviceType=camera&ut=usr:") + count("/mayday:"), 2 * kRounds);
  EXPECT_EQ(count("Refused "), 5 * kRounds);
  EXPECT_EQ(gState.LastNodeNumber(), 2 * kRounds);
}

}  // namespace

/*
 * Sends JSON payloads through cbEvent and checks which fields they change. Event 6 fills the
 * account, event 8 the phone link, events 10, 12 and 22 the event node, and event 11 the trip
 * node, whose position also goes into environment variables. Payloads that can't be parsed, and
 * members that are missing or null, leave the stored values alone. Text that is too long is either
 * refused, which empties the field and prints a line, or cut to the field's width, depending on
 * the field. The fixture resets gState before each test, but environment variables carry over.
 */
#include "rtos/payloads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/phone_link.h"
#include "core/shared_state.h"
#include "rtos/event_intake.h"

namespace {

// For events whose printed text doesn't matter; capturing it merely keeps the test log readable.
void Event(uint32_t id, const std::string& payload) {
  testing::internal::CaptureStdout();
  cbEvent(id, payload.c_str(), static_cast<int32_t>(payload.size()), 0);
  testing::internal::GetCapturedStdout();
}

// Same call as Event(), for tests that check the printed lines, such as refusals.
std::string Printed(uint32_t id, const std::string& payload) {
  testing::internal::CaptureStdout();
  cbEvent(id, payload.c_str(), static_cast<int32_t>(payload.size()), 0);
  return testing::internal::GetCapturedStdout();
}

// A full node report. Latitude and longitude are bare JSON numbers while the other values are
// text, so both forms are covered, and 13.40 shows whether a number keeps its trailing zero.
const char* kNodeData = R"({
  "trip": {"num": "3", "id": "trip-000001"},
  "node": {"status": "ACTIVE", "id": "7", "type": "Emergency"},
  "video": {"name": "EVT_0001.MP4", "size": "123456"},
  "time": {"incident_time": "2026-12-20 10:00:00", "daylight": "false", "offset": "-300"},
  "sensor": {"lat": 52.52, "lon": 13.40, "alt": "34", "speed": "50", "speed_unit": "kmh",
             "speed_mph": "31", "dir": "270.5"},
  "gyro": {"x": "0.1", "y": "0.2", "z": "0.3"}})";

// Gives each test an empty shared state. The events also post command codes, so both slots are
// emptied afterwards to keep those codes from reaching a later test.
class Payloads : public testing::Test {
 protected:
  void SetUp() override { gState.Reset(); }
  void TearDown() override {
    gState.TakeCommand(SLOT_MESSAGE);
    gState.TakeCommand(SLOT_UPLOAD);
  }
};

}  // namespace

TEST_F(Payloads, UserInfoFillsTheAccountFields) {
  Event(6, R"({"url":{"auth_base":"https://auth","api":"https://api"},
              "user":{"id":"a@b.c","password":"pw","device_sn":"SN123"}})");
  EXPECT_EQ(gState.SnapshotAccount().auth_base.view(), "https://auth");
  EXPECT_EQ(gState.SnapshotAccount().api_base.view(), "https://api");
  EXPECT_EQ(gState.SnapshotAccount().user_email.view(), "a@b.c");
  EXPECT_EQ(gState.SnapshotAccount().user_password.view(), "pw");
  EXPECT_EQ(gState.SnapshotAccount().serial.view(), "SN123");
}

// The status may be text or a number, but it must match in full: 2 counts as "2", while "01" is
// not "1". Anything else, including null, broken JSON and an empty payload, reads as not
// connected.
TEST_F(Payloads, ConnectionStatusComparesTheWholeText) {
  struct Case {
    const char* payload;
    int32_t state;
    const char* line;
  } cases[] = {
      {R"({"status":"1"})", 1, "BT Device Connected\n\n"},
      {R"({"status":2})", 2, "WiFi Device Connected\n\n"},
      {R"({"status":"01"})", 0, "Not Device Connected\n\n"},
      {R"({"status":null})", 0, "Not Device Connected\n\n"},
      {"garbage", 0, "Not Device Connected\n\n"},
      {"", 0, "Not Device Connected\n\n"},
  };
  for (const auto& c : cases) {
    // Each row starts from the same state, so the result of the row before can't influence it.
    gPhoneLink.Reset();
    EXPECT_EQ(Printed(8, c.payload), c.line) << c.payload;
    EXPECT_EQ(gPhoneLink.State(), c.state) << c.payload;
  }
}

TEST_F(Payloads, NodeIdsLandInTheEventNode) {
  Event(10, R"({"node":{"trip_init_id":"T1","event_node_id":"E1","incident_report_id":"I1"}})");
  EXPECT_EQ(gState.SnapshotEventNode().trip_id.view(), "T1");
  EXPECT_EQ(gState.SnapshotEventNode().event_node_id.view(), "E1");
  EXPECT_EQ(gState.SnapshotEventNode().incident_report_id.view(), "I1");
  // Events 10 and 12 write to the event node only; the trip node belongs to event 11.
  EXPECT_TRUE(gState.SnapshotTripNode().trip_id.empty());
}

TEST_F(Payloads, NodeDataFillsEveryFieldOfItsRecord) {
  Event(12, kNodeData);
  // One snapshot serves for all the checks, so they describe a single state of the record.
  const EventRecord r = gState.SnapshotEventNode();
  EXPECT_EQ(r.trip_id.view(), "trip-000001");
  EXPECT_EQ(r.node_status.view(), "ACTIVE");
  EXPECT_EQ(r.node_seq.view(), "7");
  EXPECT_EQ(r.node_type.view(), "Emergency");
  EXPECT_EQ(r.video_name.view(), "EVT_0001.MP4");
  EXPECT_EQ(r.video_size.view(), "123456");
  EXPECT_EQ(r.incident_time.view(), "2026-12-20 10:00:00");
  EXPECT_EQ(r.daylight.view(), "false");
  EXPECT_EQ(r.time_offset.view(), "-300");
  // Numbers are kept with the digits they had in the payload, so 13.40 isn't shortened to 13.4.
  EXPECT_EQ(r.latitude.view(), "52.52");
  EXPECT_EQ(r.longitude.view(), "13.40");
  EXPECT_EQ(r.altitude.view(), "34");
  EXPECT_EQ(r.speed.view(), "50");
  EXPECT_EQ(r.speed_unit.view(), "kmh");
  EXPECT_EQ(r.speed_mph.view(), "31");
  EXPECT_EQ(r.direction.view(), "270.5");
  EXPECT_EQ(r.gyro_x.view(), "0.1");
  EXPECT_EQ(r.gyro_y.view(), "0.2");
  EXPECT_EQ(r.gyro_z.view(), "0.3");
  EXPECT_TRUE(gState.SnapshotTripNode().trip_id.empty());
}

// The rows sit on either side of each limit. A trip id or video name of five characters is ignored
// and one of six is stored: "12345" and "a.mp4" change nothing, "123456" and "b1.mp4" do. A size
// of exactly "0" is ignored, yet "00" and an empty size are stored. Only a trip number of exactly
// "0" clears the incident report id; "00" and " 0" leave it.
TEST_F(Payloads, NodeDataKeepsPlaceholdersOutOfTheRecord) {
  Event(11, kNodeData);
  // The sample payload carries no incident report id, so one is put in directly to see which row
  // clears it.
  gState.EditNode(SHARED_TRIP_NODE, [&](NodeRecord& t) { t.incident_report_id.Set("IR-1"); });
  struct Case {
    const char* payload;
    const char* trip_id;
    const char* video_name;
    const char* video_size;
    const char* incident_report_id;
  } cases[] = {
      {R"({"trip":{"id":"12345"},"video":{"name":"a.mp4","size":"0"}})", "trip-000001",
       "EVT_0001.MP4", "123456", "IR-1"},
      {R"({"trip":{"id":"123456","num":"00"},"video":{"name":"b1.mp4","size":"00"}})", "123456",
       "b1.mp4", "00", "IR-1"},
      {R"({"trip":{"id":"","num":" 0"},"video":{"name":"","size":""}})", "123456", "b1.mp4", "",
       "IR-1"},
      {R"({"trip":{"num":"0"}})", "123456", "b1.mp4", "", ""},
  };
  // The rows build on each other, since nothing is reset in between: the third row still expects
  // the "123456" that the second one stored. Reordering them changes the expected values.
  for (const auto& c : cases) {
    Event(11, c.payload);
    EXPECT_EQ(gState.SnapshotTripNode().trip_id.view(), c.trip_id) << c.payload;
    EXPECT_EQ(gState.SnapshotTripNode().video_name.view(), c.video_name) << c.payload;
    EXPECT_EQ(gState.SnapshotTripNode().video_size.view(), c.video_size) << c.payload;
    EXPECT_EQ(gState.SnapshotTripNode().incident_report_id.view(), c.incident_report_id)
        << c.payload;
  }
}

// The upload position in the environment comes from the trip node alone. The event 12 sent here
// stores 1.5 in its own node, while the exported latitude must stay at 52.52.
TEST_F(Payloads, TripNodeDataExportsItsPositionAndEventNodeDataDoesNot) {
  Event(11, kNodeData);
  EXPECT_STREQ(getenv("QX_ENV_VIDEO_UPLOAD_GPS_LAT"), "52.52");
  EXPECT_STREQ(getenv("QX_ENV_VIDEO_UPLOAD_GPS_LON"), "13.40");
  Event(12, R"({"sensor":{"lat":"1.5","lon":"2.5"}})");
  EXPECT_STREQ(getenv("QX_ENV_VIDEO_UPLOAD_GPS_LAT"), "52.52");
  EXPECT_EQ(gState.SnapshotEventNode().latitude.view(), "1.5");
}

// Position reports arrive again and again, so exporting one must not take up new environment
// storage each time. The pointer from getenv is compared before and after 10000 changes: the same
// address means the value was overwritten in place.
TEST_F(Payloads, RepeatedPositionExportsReuseOneEnvironmentEntry) {
  ExportGpsEnv("1.0", "2.0");
  const char* first = getenv("QX_ENV_VIDEO_UPLOAD_GPS_LAT");
  char value[32];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(value, sizeof value, "%d.%d", i, i);
    ExportGpsEnv(value, "13.40");
  }
  EXPECT_EQ(getenv("QX_ENV_VIDEO_UPLOAD_GPS_LAT"), first);
  // Read through the pointer taken before the loop, so this sees the last value, for i = 9999,
  // only if that storage was reused.
  EXPECT_STREQ(first, "9999.9999");
  ExportGpsEnv("123456789012345678", "x");  // longer than the field: cut like the field
  // Of the 18 characters given, the first 15 remain, the same width that the latitude field is cut
  // to in the last test.
  EXPECT_STREQ(getenv("QX_ENV_VIDEO_UPLOAD_GPS_LAT"), "123456789012345");
}

// A parking report and a node report share the event node. The parking report sets the camera id,
// position, time and mode but keeps the video name. A node report after it brings back its own
// position and leaves the camera id, which it doesn't carry.
TEST_F(Payloads, ParkingReportReplacesPositionAndTimeOnly) {
  Event(12, kNodeData);
  Event(22, R"({"Id":"CAM1","latitude":"48.1","longitude":"11.5","dateTime":"2026-12-21",
               "mode":"parking"})");
  EXPECT_EQ(gState.SnapshotEventNode().camera_id.view(), "CAM1");
  EXPECT_EQ(gState.SnapshotEventNode().latitude.view(), "48.1");
  EXPECT_EQ(gState.SnapshotEventNode().incident_time.view(), "2026-12-21");
  EXPECT_EQ(gState.SnapshotEventNode().mode.view(), "parking");
  EXPECT_EQ(gState.SnapshotEventNode().video_name.view(), "EVT_0001.MP4");
  Event(12, kNodeData);
  EXPECT_EQ(gState.SnapshotEventNode().latitude.view(), "52.52");
  EXPECT_EQ(gState.SnapshotEventNode().camera_id.view(), "CAM1");
}

TEST_F(Payloads, BadPayloadsLeaveFieldsAsTheyWere) {
  Event(12, kNodeData);
  // Covers text that isn't JSON, JSON that isn't an object, groups of the wrong type, null
  // members, an empty group and a string that never ends. None of them may empty a field that was
  // already filled.
  const char* bad[] = {
      "not json at all",
      "[1,2,3]",
      "null",
      R"({"trip":"flat","node":null,"video":[1],"sensor":{"lat":null}})",
      R"({"trip":{"id":null},"gyro":{}})",
      "{\"trip\":{\"id\":\"unterminated",
  };
  for (const char* payload : bad) {
    Event(12, payload);
    EXPECT_EQ(gState.SnapshotEventNode().trip_id.view(), "trip-000001") << payload;
    EXPECT_EQ(gState.SnapshotEventNode().latitude.view(), "52.52") << payload;
    EXPECT_EQ(gState.SnapshotEventNode().gyro_x.view(), "0.1") << payload;
  }
  // The same for other events: broken JSON, an array in place of an object, and a node that is a
  // number.
  Event(22, "{{{");
  Event(6, "[]");
  Event(10, R"({"node":5})");
  EXPECT_EQ(gState.SnapshotEventNode().camera_id.view(), "");
}

// Text is stored without its quotes, while other types are stored as JSON. An object is written
// out anew rather than copied from the payload, which is why {"a":1} comes back with spaces
// inside.
TEST_F(Payloads, MembersOfOtherTypesAreStoredAsTheirJsonText) {
  Event(22, R"({"Id":"CAM-7","mode":{"a":1},"latitude":true})");
  EXPECT_EQ(gState.SnapshotEventNode().camera_id.view(), "CAM-7");
  EXPECT_EQ(gState.SnapshotEventNode().latitude.view(), "true");
  EXPECT_EQ(gState.SnapshotEventNode().mode.view(), R"({ "a": 1 })");
}

// A name, URL, id or account value that does not fit, or that holds a NUL
// (where a C string would cut it: "NAME.mp4\0/../x" would upload NAME.mp4),
// is refused with a line and leaves its field empty: a cut one would name
// another file, endpoint or account. Each row first stores a good value, so
// a refusal that kept it would show.
TEST_F(Payloads, TooLongOrNulHoldingNamesIdsAndAccountValuesAreRefusedNotCut) {
  // One row per field that refuses. The lambdas capture nothing, so they convert to plain function
  // pointers, and each copies its field into a string while the snapshot it came from still
  // exists.
  struct Case {
    uint32_t id;
    const char* object;
    const char* member;
    std::string (*field)();
  };
  const Case cases[] = {
      {6, "url", "auth_base",
       [] { return std::string(gState.SnapshotAccount().auth_base.view()); }},
      {6, "url", "api", [] { return std::string(gState.SnapshotAccount().api_base.view()); }},
      {6, "user", "id", [] { return std::string(gState.SnapshotAccount().user_email.view()); }},
      {6, "user", "password",
       [] { return std::string(gState.SnapshotAccount().user_password.view()); }},
      {10, "node", "trip_init_id",
       [] { return std::string(gState.SnapshotEventNode().trip_id.view()); }},
      {10, "node", "event_node_id",
       [] { return std::string(gState.SnapshotEventNode().event_node_id.view()); }},
      {10, "node", "incident_report_id",
       [] { return std::string(gState.SnapshotEventNode().incident_report_id.view()); }},
      {12, "trip", "id", [] { return std::string(gState.SnapshotEventNode().trip_id.view()); }},
      {12, "video", "name",
       [] { return std::string(gState.SnapshotEventNode().video_name.view()); }},
  };
  struct Bad {
    std::string json_text;  // as it stands in the payload
    std::string why;
  };
  const Bad bad_values[] = {
      {std::string(66, 'v') + ".mp4", "70 bytes, room for 63"},
      // 64 bytes, the last character cut: still refused whole.
      {std::string(62, 'e') + "\\u00e9", "64 bytes, room for 63"},
      {"NAME.mp4\\u0000/../x", "NUL byte at 8"},
  };
  for (const Case& c : cases) {
    for (const Bad& bad : bad_values) {
      auto payload = [&](const std::string& value) {
        return std::string("{\"") + c.object + "\":{\"" + c.member + "\":\"" + value + "\"}}";
      };
      Event(c.id, payload("good-value.mp4"));
      // An assertion that ends the test, because an empty field after the refusal would prove
      // nothing if the good value had never been stored.
      ASSERT_EQ(c.field(), "good-value.mp4") << c.member;
      const std::string printed = Printed(c.id, payload(bad.json_text));
      EXPECT_EQ(c.field(), "") << c.member << " " << bad.why;
      // The newline is part of the searched text, so the reason has to end the line and can't be
      // the start of a longer one.
      EXPECT_NE(
          printed.find(std::string("refused ") + c.object + "." + c.member + ": " + bad.why + "\n"),
          std::string::npos)
          << printed;
    }
  }
}

// Refusal isn't limited to the 63-byte fields: the serial has room for 19 bytes and the video size
// for 15. Where a good value was stored first, the refused one must also clear it rather than
// leave the old value standing.
TEST_F(Payloads, ShortFieldsRefuseToo) {
  Event(6, R"({"user":{"device_sn":"SN-1"}})");
  // The newline in front of "refused" makes sure the message starts on a line of its own.
  EXPECT_NE(Printed(6, R"({"user":{"device_sn":"0123456789012345678901234"}})")
                .find("\nrefused user.device_sn: 25 bytes, room for 19\n"),
            std::string::npos);
  EXPECT_EQ(gState.SnapshotAccount().serial.view(), "");
  // A cut size would be another size.
  Event(12, R"({"video":{"size":"123456"}})");
  EXPECT_NE(Printed(12, R"({"video":{"size":"99999999999999999999"}})")
                .find("refused video.size: 20 bytes, room for 15\n"),
            std::string::npos);
  EXPECT_EQ(gState.SnapshotEventNode().video_size.view(), "");
  Event(22, R"({"Id":"CAMERA-ID-TOO-LONG"})");
  EXPECT_EQ(gState.SnapshotEventNode().camera_id.view(), "");
  // Both members of one group are too long here, so refusing the first must not let the second
  // through.
  Event(12, R"({"node":{"id":"123456789","type":"Emergency-Report-X"}})");
  EXPECT_EQ(gState.SnapshotEventNode().node_seq.view(), "");
  EXPECT_EQ(gState.SnapshotEventNode().node_type.view(), "");
}

// Sensor, time and status texts are still cut at their width, but never
// inside a UTF-8 character.
TEST_F(Payloads, SensorTimeAndStatusTextsAreCutAtACharacterBoundary) {
  // The status has 17 characters and keeps 15. The time is 30 letters plus a two-byte character,
  // 32 bytes in all; a cut at 31 would split that character, so it's dropped whole and 30 bytes
  // remain.
  const std::string printed =
      Printed(12, R"({"node":{"status":"ACTIVE-AND-MOVING"},"time":{"incident_time":")" +
                      std::string(30, 't') + R"(\u00e9"},"sensor":{"lat":"52.5200000000000001"}})");
  // Cutting is silent: unlike the fields above, these print no refusal line.
  EXPECT_EQ(printed.find("refused"), std::string::npos) << printed;
  EXPECT_EQ(gState.SnapshotEventNode().node_status.view(), "ACTIVE-AND-MOVI");
  EXPECT_EQ(gState.SnapshotEventNode().incident_time.view(),
            std::string(30, 't'));  // not 30 t and a lone 0xC3
  EXPECT_EQ(gState.SnapshotEventNode().latitude.view(), "52.520000000000");
}

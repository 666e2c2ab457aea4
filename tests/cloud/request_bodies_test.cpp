/*
 * Checks the JSON bodies and smaller texts built from an event record by comparing them with exact
 * expected strings, so member order, spacing and quoting all count. Most body tests start from one
 * filled sample record and change single fields. The helpers that turn record texts into numbers,
 * sensor text, attributes and full URLs are then tested by tables of edge cases, since the bodies
 * depend on how they treat empty, malformed and oversized input.
 */
#include "cloud/request_bodies.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// A record as events 11 and 12 fill it, with the upload targets of an
// upload-init answer and the statuses of a finished upload.
EventRecord SampleNode() {
  EventRecord node;
  node.trip_id.Set("T1");
  node.event_node_id.Set("E1");
  node.incident_report_id.Set("IR1");
  node.node_type.Set("Emergency");
  node.attributes.Set("Emergency");
  node.targets.request_id.SetWhole("R1");
  node.video_full_url.SetWhole("https://s/v/key.mp4");
  node.map_full_url.SetWhole("https://s/m/key.map");
  // The record keeps numbers as text; the upload-status body turns this one into a bare JSON
  // number, while latitude and longitude stay quoted in the trip-init body.
  node.video_size.Set("1048576");
  node.latitude.Set("25.03");
  node.longitude.Set("121.56");
  node.gyro_x.Set("1");
  node.gyro_y.Set("-2");
  node.gyro_z.Set("3");
  node.speed.Set("50");
  node.speed_mph.Set("31");
  node.speed_unit.Set("kmh");
  node.direction.Set("270.5");
  node.altitude.Set("12");
  node.incident_time.Set("2024-01-02 03:04:05");
  node.daylight.Set("false");
  // Chosen because the builders treat it differently: trip init parses it and sends 5, stopping at
  // the colon, while the trip node sends the whole text.
  node.time_offset.Set("+05:30");
  node.video_upload_status.Set("COMPLETED");
  node.map_upload_status.Set("COMPLETED");
  // Differs from the serial the tests pass in, so a body that took its camera id from the record
  // would fail the comparison.
  node.camera_id.Set("CAM1");
  node.mode.Set("parking");
  return node;
}

TEST(RequestBodiesTest, UserLogin) {
  // The quote inside the password must come out escaped. The expected text is a raw string, so its
  // backslash is really part of the body.
  EXPECT_EQ(BuildUserLoginBody("a@b.test", "pw\"1"),
            R"({ "email": "a@b.test", "password": "pw\"1" })");
}

TEST(RequestBodiesTest, ParkingModeSendsTheSerialAsCameraId) {
  EXPECT_EQ(BuildParkingModeBody(SampleNode(), "SN123"),
            R"({ "cameraId": "SN123", "latitude": "25.03", "longitude": "121.56", )"
            R"("dateTime": "2024-01-02 03:04:05", "mode": "parking" })");
}

// daylight is the constant true whatever the record says; direction and
// time_offset go as parsed integers; attributes is the node type unchanged.
TEST(RequestBodiesTest, TripInit) {
  EXPECT_EQ(
      BuildTripInitBody(SampleNode(), "SN123"),
      R"({ "incident_time": "2024-01-02 03:04:05", "event_data": { "latitude": "25.03", )"
      R"("longitude": "121.56", "gyro": "1 -2 3", "speed": { "value": "50", "unit": "kmh" }, )"
      R"("direction": 270 }, "daylight": true, "time_offset": 5, "device_serial": "SN123", )"
      R"("attributes": "Emergency" })");
}

TEST(RequestBodiesTest, TripInitOfAnEmptyRecord) {
  // Empty text fields stay as empty strings, and the parsed integers become 0. The gyro text is
  // two spaces because its separators are written even between empty values.
  EXPECT_EQ(BuildTripInitBody(NodeRecord{}, ""),
            R"({ "incident_time": "", "event_data": { "latitude": "", "longitude": "", )"
            R"("gyro": "  ", "speed": { "value": "", "unit": "" }, "direction": 0 }, )"
            R"("daylight": true, "time_offset": 0, "device_serial": "", "attributes": "" })");
}

// The node requests send the stored texts, and the sensor text as a string
// whose quotes are escaped.
TEST(RequestBodiesTest, TripNode) {
  // The argument 7 goes out as an unquoted device_node_id. Unlike the trip-init body, the sensor
  // text carries the speed in both units under fixed names and does not use speed_unit.
  EXPECT_EQ(BuildTripNodeBody(SampleNode(), "SN123", 7),
            R"({ "trip_nodes": { "status": "ACTIVE", "device_time": "2024-01-02 03:04:05", )"
            R"("device_serial": "SN123", "device_node_id": 7, "node_type": "Emergency", )"
            R"("time_offset": "+05:30", "daylight": "false", "sensor": )"
            R"("{\"gyro\":\"1 -2 3\",\"speed\":{\"kmh\":\"50\",\"mph\":\"31\"},\"altitude\":12,)"
            R"(\"latitude\":25.03,\"direction\":270.5,\"longitude\":121.56}" } })");
}

TEST(RequestBodiesTest, TripNodeUpload) {
  NodeRecord node = SampleNode();
  // A plain signed number survives the integer parsing whole, sign included, unlike the sample's
  // "+05:30".
  node.time_offset.Set("-300");
  EXPECT_EQ(
      BuildTripNodeUploadBody(node, "SN123"),
      R"({ "trip_id": "T1", "incident_report_id": "IR1", )"
      R"("incident_time": "2024-01-02 03:04:05", "event_data": { "latitude": "25.03", )"
      R"("longitude": "121.56", "gyro": "1 -2 3", "speed": { "value": "50", "unit": "kmh" }, )"
      R"("direction": 270 }, "daylight": true, "time_offset": -300, "device_serial": "SN123", )"
      R"("attributes": "Emergency" })");
}

// json-c's default serialisation escapes "/" as "\/", which JSON allows.
TEST(RequestBodiesTest, UploadStatus) {
  EXPECT_EQ(BuildUploadStatusBody(SampleNode(), "SN123"),
            R"({ "requestID": "R1", "nodeId": "E1", "incidentReportId": "IR1", )"
            R"("video_url": "https:\/\/s\/v\/key.mp4", "map_file_url": "https:\/\/s\/m\/key.map", )"
            R"("media_size": 1048576, "videoUploadStatus": "COMPLETED", )"
            R"("mapFileUploadStatus": "COMPLETED", "device_serial": "SN123" })");
}

// Empty fields of the bare conversions leave nothing between colon and comma.
TEST(RequestBodiesTest, SensorTextOfEmptyFields) {
  EXPECT_EQ(FormatSensorText(NodeRecord{}),
            R"({"gyro":"  ","speed":{"kmh":"","mph":""},"altitude":,"latitude":,)"
            R"("direction":,"longitude":})");
}

// The bare values are JSON numbers or nothing: a text of the RTOS's cannot
// write members of its own into the sensor text.
TEST(RequestBodiesTest, SensorTextTakesOnlyNumbersBare) {
  struct Case {
    const char* value;
    bool number;
  };
  // Accepted texts follow the JSON number grammar: an optional minus, no leading zero, digits on
  // both sides of a point, and digits after an exponent. Surrounding spaces are refused too, and
  // "1,\"x\":2" is refused although it begins with a valid number.
  const Case cases[] = {
      {"0", true},     {"-0", true},     {"52.52", true},  {"-13.4", true},      {"270", true},
      {"1e3", true},   {"2.5E-7", true}, {"1e+300", true}, {"01", false},        {"+1", false},
      {".5", false},   {"5.", false},    {"1e", false},    {"-", false},         {"NaN", false},
      {"0x10", false}, {" 1", false},    {"1 ", false},    {"1,\"x\":2", false}, {"null", false},
      {"1}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsJsonNumber(c.value), c.number) << c.value;
    NodeRecord node;
    node.latitude.Set(c.value);
    node.longitude.Set(c.value);
    node.altitude.Set(c.value);
    node.direction.Set(c.value);
    testing::internal::CaptureStdout();
    const TextField<256> sensor = FormatSensorText(node);
    const std::string printed = testing::internal::GetCapturedStdout();
    // A refused value leaves its place empty rather than becoming 0: "01" gives "altitude":,
    // followed directly by the next member.
    const std::string bare = c.number ? c.value : "";
    EXPECT_EQ(sensor.view(), R"({"gyro":"  ","speed":{"kmh":"","mph":""},"altitude":)" + bare +
                                 R"(,"latitude":)" + bare + R"(,"direction":)" + bare +
                                 R"(,"longitude":)" + bare + "}")
        << c.value;
    std::string lines;
    if (!c.number) {
      // Each of the four bare fields reports its own refusal, in the order in which the fields
      // stand in the sensor text. An accepted value must print nothing.
      for (const char* name : {"altitude", "latitude", "direction", "longitude"}) {
        lines += std::string("===> refused sensor ") + name + " \"" + c.value + "\": no number\n";
      }
    }
    EXPECT_EQ(printed, lines) << c.value;
  }
}

// Fields at their full widths still make a whole sensor text.
TEST(RequestBodiesTest, SensorTextOfFullFields) {
  NodeRecord node;
  // A braced list in a range-for needs a single element type, so the fields are filled in groups,
  // each holding pointers of one type.
  for (auto* field : {&node.gyro_x, &node.gyro_y, &node.gyro_z, &node.altitude, &node.latitude,
                      &node.longitude}) {
    field->Set(std::string(15, '9'));
  }
  for (auto* field : {&node.speed, &node.speed_mph, &node.direction}) field->Set("9999999");
  // The fixed characters, including the two gyro spaces, come to 91; six values of 15 and three of
  // 7 add 111, which makes 202 and fits the 256 of the text field.
  EXPECT_EQ(FormatSensorText(node).size(), 202u);
  EXPECT_EQ(FormatGyroText(node).view(),
            std::string(15, '9') + " " + std::string(15, '9') + " " + std::string(15, '9'));
}

TEST(RequestBodiesTest, ParseLeadingIntReadsADecimalPrefix) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Leading blanks and one sign may precede the digits, and parsing stops at the first other
  // character. So "- 1" gives 0 because a space follows the sign, "0x1f" gives 0 because it stops
  // at the x, and "010" is decimal 10, not octal.
  const Case cases[] = {
      {"270.5", 270},
      {"-300", -300},
      {"+05:30", 5},
      {"", 0},
      {"abc", 0},
      {"  \t42x", 42},
      {"- 1", 0},
      {"0x1f", 0},
      {"010", 10},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},  // clamped where atoi would be undefined
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999", INT32_MAX},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLeadingInt(c.text), c.value) << (c.text ? c.text : "(null)");
  }
}

// Sizes over 2 GiB are real: a long video is no 2147483647-byte one. A text
// that is no byte count sends 0, never a number read out of it.
TEST(RequestBodiesTest, MediaSizeIsSentOverTheWhole64BitRangeAndOnlyFromDigits) {
  struct Case {
    const char* size;
    const char* member;
  };
  // Stricter than ParseLeadingInt: the whole text must be digits. "12 " and "1e3" therefore send
  // 0, where a prefix reading would give 12 and 1.
  const Case cases[] = {
      {"1048576", R"("media_size": 1048576,)"},
      {"2147483648", R"("media_size": 2147483648,)"},
      {"5368709120", R"("media_size": 5368709120,)"},
      {"999999999999999", R"("media_size": 999999999999999,)"},  // the widest the record holds
      {"", R"("media_size": 0,)"},
      {"-1", R"("media_size": 0,)"},
      {"0x10", R"("media_size": 0,)"},
      {"1e3", R"("media_size": 0,)"},
      {" 12", R"("media_size": 0,)"},
      {"12 ", R"("media_size": 0,)"},
      {"+12", R"("media_size": 0,)"},
  };
  for (const Case& c : cases) {
    EventRecord node = SampleNode();
    node.video_size.Set(c.size);
    // The expected member ends in a comma, so the number has to match to its last digit; without
    // it, 1048576 would also be found inside 10485760.
    EXPECT_NE(BuildUploadStatusBody(node, "SN123").find(c.member), std::string::npos) << c.size;
  }
}

TEST(RequestBodiesTest, AttributesByNodeType) {
  struct Case {
    const char* node_type;
    const char* attributes;
  };
  // The match is exact in case and length: "favorite" and "Emergency " with its trailing space
  // fall back to "Trip-Node", as do empty and null.
  const Case cases[] = {
      {"MayDay", "MayDay"},       {"Emergency", "Emergency"}, {"FNOL-Report", "FNOL-Report"},
      {"Favorite", "Favorite"},   {"favorite", "Trip-Node"},  {"Emergency ", "Trip-Node"},
      {"Trip-Node", "Trip-Node"}, {"", "Trip-Node"},          {nullptr, "Trip-Node"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(AttributesForNodeType(c.node_type), c.attributes)
        << (c.node_type ? c.node_type : "(null)");
  }
}

TEST(RequestBodiesTest, FullUrls) {
  struct Case {
    std::string base;
    std::string key;
    std::string full;
  };
  // The slash is written even when both parts are empty. At full width the field needs the two
  // capacities plus one character for that slash.
  const Case cases[] = {
      {"", "", "/"},
      {"https://s/b", "v/key.mp4", "https://s/b/v/key.mp4"},
      // URL and key at their widths fill the full URL's field exactly.
      {std::string(kUploadUrlCapacity, 'u'), std::string(kObjectKeyCapacity, 'k'),
       std::string(kUploadUrlCapacity, 'u') + "/" + std::string(kObjectKeyCapacity, 'k')},
  };
  for (const Case& c : cases) {
    // Taking the type from the record makes the full-width row test the capacity of the real
    // field, so shrinking that field breaks this test.
    decltype(EventRecord::video_full_url) full_url;
    // The old content must be replaced, not appended to; the row with empty base and key would
    // show any remainder.
    full_url.SetWhole("previous value");
    FormatFullUrl(full_url, c.base, c.key);
    EXPECT_EQ(full_url.view(), c.full);
  }
}

}  // namespace

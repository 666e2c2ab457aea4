#include "interpret.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "cloud_test_support.h"
#include "curl_handles.h"
#include "json_exchange.h"

namespace {

using InterpretTest = CloudTest;

struct Interpreted {
  RequestResult result;
  std::string printed;
};

// Runs the interpretation as the exchange does after a 200: on a fresh result,
// with the parsed body (none when it is not JSON) and the body text.
Interpreted Interpret(uint16_t kind, const std::string& body) {
  Interpreted out;
  out.result.http_code = 200;
  JsonPtr parsed(json_tokener_parse(body.c_str()));
  testing::internal::CaptureStdout();
  InterpretResponse(kind, parsed.get(), body.c_str(), &out.result);
  out.printed = testing::internal::GetCapturedStdout();
  return out;
}

void SetEventNodeType(const char* node_type) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  gEventNode.node_type.Set(node_type);
}

struct VerdictCase {
  const char* name;
  uint16_t kind;
  const char* node_type;  // of gEventNode, which picks the verdict of kind 3
  const char* body;
  int32_t status;
};

class VerdictTest : public CloudTest, public testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTest, ReadsTheKindsVerdictMember) {
  const VerdictCase& c = GetParam();
  SetEventNodeType(c.node_type);
  Interpreted out = Interpret(c.kind, c.body);
  EXPECT_EQ(out.result.status, c.status);
  EXPECT_EQ(out.result.http_code, 200);
  if (c.status == RESULT_REFUSED) {
    // The kind-6 echo (no "message" here) comes first; the body ends the line.
    std::string echo = c.kind == REQ_UPLOAD_STATUS ? "===> msg:" : "";
    EXPECT_EQ(out.printed, echo + c.body + "\n");
    EXPECT_EQ(out.result.message, c.body);
  }
}

constexpr const char* kOkCode = R"({"code":"SUCCESS","data":{}})";
constexpr const char* kOkStatus = R"({"status":"SUCCESS","data":{}})";

INSTANTIATE_TEST_SUITE_P(
    Kinds, VerdictTest,
    testing::Values(
        VerdictCase{"LoginStatus", REQ_USER_LOGIN, "", kOkStatus, RESULT_OK},
        VerdictCase{"LoginCodeOnly", REQ_USER_LOGIN, "", kOkCode, RESULT_REFUSED},
        VerdictCase{"TripInitCode", REQ_TRIP_INIT, "", kOkCode, RESULT_OK},
        VerdictCase{"TripInitStatusOnly", REQ_TRIP_INIT, "", kOkStatus, RESULT_REFUSED},
        VerdictCase{"TripNodeStatusOnly", REQ_CREATE_TRIP_NODE, "", kOkStatus, RESULT_REFUSED},
        VerdictCase{"UploadInitStatusOnly", REQ_TRIP_NODE_UPLOAD, "", kOkStatus, RESULT_REFUSED},
        VerdictCase{"UploadStatusStatusOnly", REQ_UPLOAD_STATUS, "", kOkStatus, RESULT_REFUSED},
        VerdictCase{"ParkingStatusOnly", REQ_PARKING_MODE, "", kOkStatus, RESULT_REFUSED},
        VerdictCase{"MayDayStatus", REQ_CREATE_TRIP_NODE_EVENT, "MayDay", kOkStatus, RESULT_OK},
        VerdictCase{"MayDayCodeOnly", REQ_CREATE_TRIP_NODE_EVENT, "MayDay", kOkCode,
                    RESULT_REFUSED},
        VerdictCase{"LowerMaydayCode", REQ_CREATE_TRIP_NODE_EVENT, "mayday", kOkCode, RESULT_OK},
        VerdictCase{"LowerMaydayStatus", REQ_CREATE_TRIP_NODE_EVENT, "mayday", kOkStatus,
                    RESULT_REFUSED},
        VerdictCase{"EmergencyCode", REQ_CREATE_TRIP_NODE_EVENT, "Emergency", kOkCode, RESULT_OK},
        VerdictCase{"LowerCaseWord", REQ_TRIP_INIT, "", R"({"code":"success"})", RESULT_REFUSED},
        VerdictCase{"TrailingBlank", REQ_TRIP_INIT, "", R"({"code":"SUCCESS "})", RESULT_REFUSED},
        VerdictCase{"EmbeddedNul", REQ_TRIP_INIT, "", R"({"code":"SUCCESS\u0000"})",
                    RESULT_REFUSED},
        VerdictCase{"Number", REQ_TRIP_INIT, "", R"({"code":200})", RESULT_REFUSED},
        VerdictCase{"Boolean", REQ_TRIP_INIT, "", R"({"code":true})", RESULT_REFUSED},
        VerdictCase{"Null", REQ_TRIP_INIT, "", R"({"code":null})", RESULT_REFUSED},
        VerdictCase{"Array", REQ_TRIP_INIT, "", R"({"code":["SUCCESS"]})", RESULT_REFUSED},
        VerdictCase{"Object", REQ_TRIP_INIT, "", R"({"code":{"SUCCESS":1}})", RESULT_REFUSED},
        VerdictCase{"NotJson", REQ_TRIP_INIT, "", "<html>SUCCESS</html>", RESULT_REFUSED},
        VerdictCase{"JsonArrayBody", REQ_TRIP_INIT, "", R"(["SUCCESS"])", RESULT_REFUSED},
        VerdictCase{"NoVerdict", REQ_TRIP_INIT, "", R"({"data":{}})", RESULT_REFUSED}),
    [](const testing::TestParamInfo<VerdictCase>& param_info) {
      return std::string(param_info.param.name);
    });

// Kinds without interpretation (5 is not assigned) read nothing and print nothing.
TEST_F(InterpretTest, KindWithoutInterpretationLeavesTheResult) {
  for (uint16_t kind : {uint16_t{5}, uint16_t{8}, uint16_t{0xffff}}) {
    Interpreted out = Interpret(kind, "not json at all");
    EXPECT_EQ(out.result.status, RESULT_OK);
    EXPECT_EQ(out.result.message, "");
    EXPECT_EQ(out.printed, "");
  }
}

TEST_F(InterpretTest, LoginStoresTheBearerHeader) {
  Interpreted out =
      Interpret(REQ_USER_LOGIN, R"({"status":"SUCCESS","data":{"jwtToken":"eyJ.a.b"}})");
  EXPECT_EQ(out.result.status, RESULT_OK);
  EXPECT_EQ(out.result.message, "AWS_USER_LOGIN");
  EXPECT_EQ(gAuthHeader, "Authorization: Bearer eyJ.a.b");
  EXPECT_EQ(out.printed, "");
}

TEST_F(InterpretTest, TripInitStoresTheTripIdInBothRecords) {
  Interpreted out =
      Interpret(REQ_TRIP_INIT, R"({"code":"SUCCESS","data":{"trip_init_id":"T-77"}})");
  EXPECT_EQ(gTripNode.trip_id, "T-77");
  EXPECT_EQ(gEventNode.trip_id, "T-77");
  EXPECT_EQ(out.result.message, "T-77");
}

// The RTOS may bring an event node of another type while a node event is on
// its way; the answer is read by the kind that chose the request's endpoint.
TEST_F(InterpretTest, NodeEventVerdictFollowsTheKindItWasSentWith) {
  constexpr const char* kStatusOnly = R"({"status":"SUCCESS","data":{"nodeId":"N-1"}})";
  constexpr const char* kCodeOnly = R"({"code":"SUCCESS","data":{"nodeId":"N-1"}})";
  struct Case {
    const char* record_type;  // gEventNode's type when the answer comes
    const char* sent_kind;
    const char* body;
    int32_t status;
  };
  const Case cases[] = {
      {"Emergency", "MayDay", kStatusOnly, RESULT_OK},
      {"Emergency", "MayDay", kCodeOnly, RESULT_REFUSED},
      {"MayDay", "Emergency", kCodeOnly, RESULT_OK},
      {"MayDay", "Emergency", kStatusOnly, RESULT_REFUSED},
      {"MayDay", "mayday", kStatusOnly, RESULT_REFUSED},
  };
  for (const Case& c : cases) {
    SetEventNodeType(c.record_type);
    RequestResult result;
    result.http_code = 200;
    JsonPtr parsed(json_tokener_parse(c.body));
    testing::internal::CaptureStdout();
    InterpretResponse(REQ_CREATE_TRIP_NODE_EVENT, parsed.get(), c.body, &result, c.sent_kind);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.status, c.status) << c.sent_kind << " with " << c.body;
  }
}

// A number is stored as the digits of its JSON text.
TEST_F(InterpretTest, NodeIdsAreStoredAsTheirText) {
  Interpret(REQ_CREATE_TRIP_NODE, R"({"code":"SUCCESS","data":{"nodeId":4711}})");
  EXPECT_EQ(gTripNode.trip_node_id, "4711");
  EXPECT_EQ(gEventNode.event_node_id, "");

  SetEventNodeType("MayDay");
  Interpreted out =
      Interpret(REQ_CREATE_TRIP_NODE_EVENT, R"({"status":"SUCCESS","data":{"nodeId":"E-9"}})");
  EXPECT_EQ(gEventNode.event_node_id, "E-9");
  EXPECT_EQ(out.result.message, "E-9");
  EXPECT_EQ(gTripNode.trip_node_id, "4711");
}

constexpr const char* kUploadInitAnswer = R"({"code":"SUCCESS","data":{
  "requestID":"R1","incidentReportID":"IR1",
  "preSignUrl":{
    "mapLink":{"url":"https://s/map","fields":{"key":"m.key","bucket":"MAPB","Policy":"MAPP"}},
    "videoLink":{"url":"https://s/vid","fields":{"key":"v.key","bucket":"vb",
      "X-Amz-Algorithm":"AWS4-HMAC-SHA256","X-Amz-Credential":"cred","X-Amz-Date":"20240101T000000Z",
      "Policy":"pol","X-Amz-Signature":"sig"}}}}})";

// Of the map link only URL and key are taken; the form fields are the video's.
TEST_F(InterpretTest, UploadInitStoresTheTwelveTargets) {
  Interpreted out = Interpret(REQ_TRIP_NODE_UPLOAD, kUploadInitAnswer);
  EXPECT_EQ(out.result.status, RESULT_OK);
  EXPECT_EQ(out.result.message, "IR1");
  EXPECT_EQ(gEventNode.request_id, "R1");
  EXPECT_EQ(gEventNode.incident_report_id, "IR1");
  EXPECT_EQ(gEventNode.map_url, "https://s/map");
  EXPECT_EQ(gEventNode.map_key, "m.key");
  EXPECT_EQ(gEventNode.video_url, "https://s/vid");
  EXPECT_EQ(gEventNode.video_key, "v.key");
  EXPECT_EQ(gEventNode.bucket, "vb");
  EXPECT_EQ(gEventNode.amz_algorithm, "AWS4-HMAC-SHA256");
  EXPECT_EQ(gEventNode.amz_credential, "cred");
  EXPECT_EQ(gEventNode.amz_date, "20240101T000000Z");
  EXPECT_EQ(gEventNode.policy, "pol");
  EXPECT_EQ(gEventNode.amz_signature, "sig");
}

TEST_F(InterpretTest, UploadStatusEchoesTheMessageAndNamesTheRequest) {
  Interpreted out = Interpret(
      REQ_UPLOAD_STATUS, R"({"code":"SUCCESS","message":"updated","data":{"requestID":"R1"}})");
  EXPECT_EQ(out.printed, "===> msg:updated\n");  // a whole line: no other thread may finish it
  EXPECT_EQ(out.result.message, "R1");

  out = Interpret(REQ_UPLOAD_STATUS, R"({"code":"SUCCESS"})");
  EXPECT_EQ(out.printed, "===> msg:\n");
  EXPECT_EQ(out.result.message, "");

  // The service's text cannot start a log line of its own.
  out = Interpret(REQ_UPLOAD_STATUS,
                  R"({"code":"SUCCESS","message":"ok\nmediarelay.cpp: Got signal 15"})");
  EXPECT_EQ(out.printed, "===> msg:ok\\nmediarelay.cpp: Got signal 15\n");
  out = Interpret(REQ_UPLOAD_STATUS, "{\"code\":\"FAIL\",\"x\":\"\r\"}");
  EXPECT_EQ(out.printed, "===> msg:{\"code\":\"FAIL\",\"x\":\"\\r\"}\n");
}

struct ParkingCase {
  const char* body;
  const char* text;
};

// The parking text sits under "message"."data"; anything else gives the empty text.
TEST_F(InterpretTest, ParkingModeTakesMessageData) {
  const ParkingCase cases[] = {
      {R"({"code":"SUCCESS","message":{"data":"parked"},"data":"other"})", "parked"},
      {R"({"code":"SUCCESS","message":"parked"})", ""},
      {R"({"code":"SUCCESS","message":{"data":null}})", ""},
      {R"({"code":"SUCCESS"})", ""},
  };
  for (const ParkingCase& c : cases) {
    Interpreted out = Interpret(REQ_PARKING_MODE, c.body);
    EXPECT_EQ(out.result.status, RESULT_OK) << c.body;
    EXPECT_EQ(out.printed, std::string("===> AWS_PARKING_MODE_EVENT: ") + c.text + "\n") << c.body;
    EXPECT_EQ(out.result.message, c.text) << c.body;
  }
}

// Values the answer lacks or holds as null store the empty text, so a stale
// target from an earlier upload is never posted to.
TEST_F(InterpretTest, MissingOrNullValuesStoreEmptyTexts) {
  Interpret(REQ_TRIP_NODE_UPLOAD, kUploadInitAnswer);
  Interpreted out = Interpret(
      REQ_TRIP_NODE_UPLOAD,
      R"({"code":"SUCCESS","data":{"requestID":null,"preSignUrl":{"videoLink":{"url":"https://n"}}}})");
  EXPECT_EQ(out.result.status, RESULT_OK);
  EXPECT_EQ(gEventNode.request_id, "");
  EXPECT_EQ(gEventNode.incident_report_id, "");
  EXPECT_EQ(gEventNode.map_url, "");
  EXPECT_EQ(gEventNode.video_url, "https://n");
  EXPECT_EQ(gEventNode.video_key, "");
  EXPECT_EQ(gEventNode.policy, "");

  Interpret(REQ_USER_LOGIN, R"({"status":"SUCCESS"})");
  EXPECT_EQ(gAuthHeader, "Authorization: Bearer ");
}

// Each value is cut at its field's width less the NUL.
TEST_F(InterpretTest, OverLongValuesAreCutAtTheFieldWidth) {
  const std::string token(1500, 't');
  Interpret(REQ_USER_LOGIN, R"({"status":"SUCCESS","data":{"jwtToken":")" + token + "\"}}");
  EXPECT_EQ(gAuthHeader.view(), "Authorization: Bearer " + token.substr(0, 1177));

  const std::string trip_id(100, '7');
  Interpreted out =
      Interpret(REQ_TRIP_INIT, R"({"code":"SUCCESS","data":{"trip_init_id":")" + trip_id + "\"}}");
  EXPECT_EQ(gTripNode.trip_id.view(), trip_id.substr(0, 63));
  EXPECT_EQ(gEventNode.trip_id.view(), trip_id.substr(0, 63));
  EXPECT_EQ(out.result.message.view(), trip_id.substr(0, 63));

  const std::string policy(700, 'p');
  Interpret(REQ_TRIP_NODE_UPLOAD,
            R"({"code":"SUCCESS","data":{"preSignUrl":{"videoLink":{"fields":{"Policy":")" +
                policy + "\"}}}}}");
  EXPECT_EQ(gEventNode.policy.view(), policy.substr(0, 549));
}

TEST_F(InterpretTest, RefusalBodyIsCutToTheMessageWidth) {
  const std::string body = R"({"code":"FAIL","detail":")" + std::string(300, 'x') + "\"}";
  Interpreted out = Interpret(REQ_TRIP_INIT, body);
  EXPECT_EQ(out.result.status, RESULT_REFUSED);
  EXPECT_EQ(out.printed, body + "\n");  // the log keeps the whole body
  EXPECT_EQ(out.result.message.view(), body.substr(0, 127));
}

// A refusal of any kind leaves every stored value as it was.
TEST_F(InterpretTest, RefusalsChangeNothing) {
  Interpret(REQ_USER_LOGIN, R"({"status":"SUCCESS","data":{"jwtToken":"tok"}})");
  Interpret(REQ_TRIP_INIT, R"({"code":"SUCCESS","data":{"trip_init_id":"T1"}})");
  Interpret(REQ_CREATE_TRIP_NODE, R"({"code":"SUCCESS","data":{"nodeId":"N1"}})");
  Interpret(REQ_CREATE_TRIP_NODE_EVENT, R"({"code":"SUCCESS","data":{"nodeId":"E1"}})");
  Interpret(REQ_TRIP_NODE_UPLOAD, kUploadInitAnswer);
  const std::string header(gAuthHeader.view());
  const NodeRecord trip = gTripNode;
  const NodeRecord event = gEventNode;

  // Refused answers that carry new values under the right paths.
  const std::string refused_data =
      R"("data":{"jwtToken":"new","trip_init_id":"T2","nodeId":"N2","requestID":"R2",
         "incidentReportID":"IR2","preSignUrl":{"videoLink":{"url":"https://evil"}}})";
  for (uint16_t kind :
       {REQ_USER_LOGIN, REQ_TRIP_INIT, REQ_CREATE_TRIP_NODE, REQ_CREATE_TRIP_NODE_EVENT,
        REQ_TRIP_NODE_UPLOAD, REQ_UPLOAD_STATUS, REQ_PARKING_MODE}) {
    Interpreted out = Interpret(kind, R"({"code":"FAIL","status":"FAIL",)" + refused_data + "}");
    EXPECT_EQ(out.result.status, RESULT_REFUSED) << kind;
  }
  EXPECT_EQ(gAuthHeader.view(), header);
  EXPECT_EQ(std::memcmp(&gTripNode, &trip, sizeof trip), 0);
  EXPECT_EQ(std::memcmp(&gEventNode, &event, sizeof event), 0);
}

}  // namespace

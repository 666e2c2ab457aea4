#include "cloud/interpret.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>

#include "base/json_ptr.h"
#include "cloud/json_exchange.h"
#include "cloud_test_support.h"

namespace {

using InterpretTest = CloudTest;

struct Interpreted {
  RequestResult result;
  std::string printed;
  CloudAnswer carried;
};

// Reads a 200 body as the builders do after the exchange. `node_kind`: the
// node kind a node event went out with.
Interpreted Interpret(uint16_t kind, const std::string& body, const char* node_kind = "") {
  Interpreted out;
  testing::internal::CaptureStdout();
  Interpretation read = InterpretResponse(static_cast<RequestKind>(kind), body, node_kind);
  out.printed = testing::internal::GetCapturedStdout();
  out.result = read.result;
  out.carried = std::move(read.carried);
  return out;
}

// What the answer carried of one alternative; empty when it carried another.
template <typename Answer>
Answer CarriedAs(const Interpreted& out) {
  const Answer* answer = std::get_if<Answer>(&out.carried);
  return answer != nullptr ? *answer : Answer{};
}

bool CarriesNothing(const Interpreted& out) {
  return std::holds_alternative<std::monostate>(out.carried);
}

// A failed transfer keeps libcurl's code, so that a caller tells a timeout
// from the service's refusal; an HTTP failure prints its lines; a 200 is
// read by the kind.
TEST_F(InterpretTest, ReplyTellsATimeoutFromARefusal) {
  struct Case {
    JsonReply reply;
    ResultStatus status;
    int32_t http_code;
    const char* message;
    const char* printed;
  };
  const Case cases[] = {
      {{CURLE_OPERATION_TIMEDOUT, 0, ""}, RESULT_FAILED, 0, "", ""},
      {{CURLE_COULDNT_CONNECT, 0, ""}, RESULT_FAILED, 0, "", ""},
      {{CURLE_BAD_FUNCTION_ARGUMENT, 0, ""}, RESULT_BAD_ARGUMENTS, 0, "", ""},
      {{CURLE_OK, 200, R"({"code":"FAIL"})"},
       RESULT_REFUSED,
       200,
       R"({"code":"FAIL"})",
       "Succeeded\n{\"code\":\"FAIL\"}\n"},
      {{CURLE_OK, 200, R"({"code":"SUCCESS","data":{"trip_init_id":"T-1"}})"},
       RESULT_OK,
       200,
       "T-1",
       "Succeeded\n"},
      {{CURLE_OK, 200, "{"}, RESULT_FAILED, 200, "", "Succeeded\nerror: Success\n"},
      {{CURLE_OK, 502, "gate\ndown"},
       RESULT_FAILED,
       502,
       "",
       "502 - Bad getwaylen:9, msg:gate\\ndown\n"},
      {{CURLE_OK, 404, ""}, RESULT_FAILED, 404, "", "404 - Resource not found\nlen:0, msg:\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const Interpretation read = InterpretReply(REQ_TRIP_INIT, c.reply, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.reply.body;
    EXPECT_EQ(read.result.status, c.status) << c.reply.curl_code << " " << c.reply.body;
    EXPECT_EQ(read.result.curl_code, c.reply.curl_code);
    EXPECT_EQ(read.result.http_code, c.http_code);
    EXPECT_EQ(read.result.message, c.message);
  }
}

void SetEventNodeType(const char* node_type) {
  gState.EditNode(SHARED_EVENT_NODE, [&](NodeRecord& event) { event.node_type.Set(node_type); });
}

struct VerdictCase {
  const char* name;
  uint16_t kind;
  const char* node_type;  // the node kind sent, which picks the verdict of kind 3
  const char* body;
  int32_t status;
};

class VerdictTest : public CloudTest, public testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTest, ReadsTheKindsVerdictMember) {
  const VerdictCase& c = GetParam();
  Interpreted out = Interpret(c.kind, c.body, c.node_type);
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
constexpr const char* kOkLogin = R"({"status":"SUCCESS","data":{"jwtToken":"t"}})";

INSTANTIATE_TEST_SUITE_P(
    Kinds, VerdictTest,
    testing::Values(
        VerdictCase{"LoginStatus", REQ_USER_LOGIN, "", kOkLogin, RESULT_OK},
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

TEST_F(InterpretTest, LoginCarriesTheToken) {
  Interpreted out =
      Interpret(REQ_USER_LOGIN, R"({"status":"SUCCESS","data":{"jwtToken":"eyJ.a.b"}})");
  EXPECT_EQ(out.result.status, RESULT_OK);
  EXPECT_EQ(out.result.message, "AWS_USER_LOGIN");
  EXPECT_EQ(CarriedAs<LoginToken>(out).token, "eyJ.a.b");
  EXPECT_EQ(out.printed, "");
}

TEST_F(InterpretTest, TripInitCarriesTheTripId) {
  Interpreted out =
      Interpret(REQ_TRIP_INIT, R"({"code":"SUCCESS","data":{"trip_init_id":"T-77"}})");
  EXPECT_EQ(CarriedAs<TripIdAnswer>(out).id, "T-77");
  EXPECT_EQ(out.result.message, "T-77");
}

// The RTOS may bring an event node of another type while a node event is on
// its way; the answer is read by the kind that chose the request's endpoint.
TEST_F(InterpretTest, NodeEventVerdictFollowsTheKindItWasSentWith) {
  constexpr const char* kStatusOnly = R"({"status":"SUCCESS","data":{"nodeId":"N-1"}})";
  constexpr const char* kCodeOnly = R"({"code":"SUCCESS","data":{"nodeId":"N-1"}})";
  struct Case {
    const char* record_type;  // the event node's type when the answer comes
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
    testing::internal::CaptureStdout();
    const Interpretation read = InterpretResponse(REQ_CREATE_TRIP_NODE_EVENT, c.body, c.sent_kind);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read.result.status, c.status) << c.sent_kind << " with " << c.body;
  }
}

// A number is carried as the digits of its JSON text; each node kind carries
// the id of its own record.
TEST_F(InterpretTest, NodeIdsAreCarriedAsTheirText) {
  Interpreted out = Interpret(REQ_CREATE_TRIP_NODE, R"({"code":"SUCCESS","data":{"nodeId":4711}})");
  EXPECT_EQ(CarriedAs<TripNodeIdAnswer>(out).id, "4711");
  EXPECT_FALSE(std::holds_alternative<EventNodeIdAnswer>(out.carried));

  out = Interpret(REQ_CREATE_TRIP_NODE_EVENT, R"({"status":"SUCCESS","data":{"nodeId":"E-9"}})",
                  "MayDay");
  EXPECT_EQ(CarriedAs<EventNodeIdAnswer>(out).id, "E-9");
  EXPECT_EQ(out.result.message, "E-9");
}

constexpr const char* kUploadInitAnswer = R"({"code":"SUCCESS","data":{
  "requestID":"R1","incidentReportID":"IR1",
  "preSignUrl":{
    "mapLink":{"url":"https://s/map","fields":{"key":"m.key","bucket":"MAPB","Policy":"MAPP"}},
    "videoLink":{"url":"https://s/vid","fields":{"key":"v.key","bucket":"vb",
      "X-Amz-Algorithm":"AWS4-HMAC-SHA256","X-Amz-Credential":"cred","X-Amz-Date":"20240101T000000Z",
      "Policy":"pol","X-Amz-Signature":"sig"}}}}})";

// The ids, both URLs, the video's key and its policy, as a carried answer
// holds them.
struct TargetTexts {
  const char* request_id;
  const char* incident_report_id;
  const char* map_url;
  const char* video_url;
  const char* video_key;
  const char* policy;
};

void ExpectTargets(const UploadTargets& targets, const TargetTexts& want) {
  EXPECT_EQ(targets.request_id, want.request_id);
  EXPECT_EQ(targets.incident_report_id, want.incident_report_id);
  EXPECT_EQ(targets.map_url, want.map_url);
  EXPECT_EQ(targets.video_url, want.video_url);
  EXPECT_EQ(targets.video_key, want.video_key);
  EXPECT_EQ(targets.policy, want.policy);
}

// Of the map link only URL and key are taken; the form fields are the video's.
TEST_F(InterpretTest, UploadInitCarriesTheTwelveTargets) {
  Interpreted out = Interpret(REQ_TRIP_NODE_UPLOAD, kUploadInitAnswer);
  EXPECT_EQ(out.result.status, RESULT_OK);
  EXPECT_EQ(out.result.message, "IR1");
  const UploadTargets targets = CarriedAs<UploadTargets>(out);
  ExpectTargets(targets, {"R1", "IR1", "https://s/map", "https://s/vid", "v.key", "pol"});
  EXPECT_EQ(targets.map_key, "m.key");
  EXPECT_EQ(targets.bucket, "vb");
  EXPECT_EQ(targets.amz_algorithm, "AWS4-HMAC-SHA256");
  EXPECT_EQ(targets.amz_credential, "cred");
  EXPECT_EQ(targets.amz_date, "20240101T000000Z");
  EXPECT_EQ(targets.amz_signature, "sig");
}

// Stored, the run that asked gets the answer's id and targets; the event
// node, which the RTOS may have rewritten meanwhile, gets only what passes
// to the next clip (the node id and the incident report id), and the login's
// token becomes the account's header.
TEST_F(InterpretTest, StoredAnswersGiveTheRunItsTargetsAndTheEventNodeWhatPassesOn) {
  EventRecord run;
  run.video_name.Set("a.mp4");
  run.node_type.Set("MayDay");
  gState.EditEventNode([&](EventRecord& e) { e.video_name.Set("b.mp4"); });
  gState.EditEventNode([&](EventRecord& e) { e.node_type.Set("Emergency"); });
  const Interpreted node = Interpret(REQ_CREATE_TRIP_NODE_EVENT,
                                     R"({"status":"SUCCESS","data":{"nodeId":"E-1"}})", "MayDay");
  EXPECT_EQ(node.result.status, RESULT_OK);
  gState.StoreAnswer(node.carried, &run);
  gState.StoreAnswer(Interpret(REQ_TRIP_NODE_UPLOAD, kUploadInitAnswer).carried, &run);
  gState.StoreAnswer(
      Interpret(REQ_TRIP_INIT, R"({"code":"SUCCESS","data":{"trip_init_id":"T-77"}})").carried,
      nullptr);
  gState.StoreAnswer(LoginToken{"eyJ.a.b"}, nullptr);
  EXPECT_EQ(run.event_node_id, "E-1");
  EXPECT_EQ(run.targets.request_id, "R1");
  EXPECT_EQ(run.incident_report_id, "IR1");
  EXPECT_EQ(run.targets.map_key, "m.key");
  EXPECT_EQ(run.targets.video_url, "https://s/vid");
  EXPECT_EQ(run.targets.amz_signature, "sig");
  EXPECT_EQ(run.video_name, "a.mp4");
  const EventRecord event = gState.SnapshotEventNode();
  EXPECT_EQ(event.event_node_id, "E-1");
  EXPECT_EQ(event.incident_report_id, "IR1");
  EXPECT_EQ(event.trip_id, "T-77");
  EXPECT_EQ(event.targets.request_id, "");
  EXPECT_EQ(event.targets.video_url, "");
  EXPECT_EQ(event.video_name, "b.mp4");
  EXPECT_EQ(gState.SnapshotTripNode().trip_id, "T-77");
  EXPECT_EQ(gState.SnapshotAccount().auth_header, "Authorization: Bearer eyJ.a.b");

  // A later answer without the form's other fields leaves none behind.
  ASSERT_TRUE(run.targets.extra_form_fields.Add("x-extra", "1"));
  gState.StoreAnswer(Interpret(REQ_TRIP_NODE_UPLOAD, kUploadInitAnswer).carried, &run);
  EXPECT_EQ(run.targets.extra_form_fields.size(), 0u);
}

std::string UploadInitWithFields(const std::string& fields) {
  return R"({"code":"SUCCESS","data":{"incidentReportID":"IR1","preSignUrl":{"videoLink":{)"
         R"("url":"https://s/vid","fields":{"key":"v.key",)" +
         fields + R"(,"Policy":"pol"}}}}})";
}

// Every string member beyond the fixed seven is kept for the form, in the
// answer's order; members that are no strings have no form part.
TEST_F(InterpretTest, UploadInitKeepsTheFormsOtherFieldsInOrder) {
  Interpreted out = Interpret(REQ_TRIP_NODE_UPLOAD,
                              UploadInitWithFields(R"("X-Amz-Security-Token":"tok/+=",)"
                                                   R"("Content-Type":"video/mp4","size":12,)"
                                                   R"("acl":null,"success_action_status":"204")"));
  EXPECT_EQ(out.result.status, RESULT_OK);
  const UploadTargets targets = CarriedAs<UploadTargets>(out);
  const FormFields& extra = targets.extra_form_fields;
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra[0].name, "X-Amz-Security-Token");
  EXPECT_EQ(extra[0].value, "tok/+=");
  EXPECT_EQ(extra[1].name, "Content-Type");
  EXPECT_EQ(extra[1].value, "video/mp4");
  EXPECT_EQ(extra[2].name, "success_action_status");
  EXPECT_EQ(extra[2].value, "204");
  EXPECT_EQ(targets.video_key, "v.key");
  EXPECT_EQ(targets.policy, "pol");
}

// A field the record cannot keep whole fails the upload init, naming it,
// and carries nothing: a cut token or a missing field would only be refused
// by the store after the whole video was sent.
TEST_F(InterpretTest, UploadInitRefusesFormFieldsThatDoNotFit) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "\"f" + std::to_string(i) + "\":\"v\",";
  struct Case {
    std::string fields;
    std::string line;
  };
  const Case cases[] = {
      {sixteen + R"("X-Amz-Security-Token":"t")",
       R"(form field "X-Amz-Security-Token" is field 17 beyond the fixed ones, at most 16)"},
      {R"("X-Amz-Security-Token":")" + std::string(4096, 't') + "\"",
       R"(form field "X-Amz-Security-Token" is 4096 bytes, at most 4095 without NUL)"},
      {R"("X-Amz-Security-Token":"a\u0000b")",
       R"(form field "X-Amz-Security-Token" is 3 bytes, at most 4095 without NUL)"},
      {"\"" + std::string(128, 'n') + R"(":"v")",
       "form field name \"" + std::string(40, 'n') + R"(..." is 128 bytes, at most 127)"},
      // A NUL would cut the name, here into the real Content-Type's place;
      // another control byte would go into the form's part header.
      {R"("Content-Type":"video/mp4","Content-Type\u0000x":"text/html")",
       R"(form field name "Content-Type\x00x" holds a control byte)"},
      {R"("a\u0000":"v")", R"(form field name "a\x00" holds a control byte)"},
      {R"("Content-Type\r\nX-Injected":"v")",
       R"(form field name "Content-Type\r\nX-Injected" holds a control byte)"},
      {R"("x\u001f":"v")", R"(form field name "x\x1f" holds a control byte)"},
  };
  for (const Case& c : cases) {
    Interpreted out = Interpret(REQ_TRIP_NODE_UPLOAD, UploadInitWithFields(c.fields));
    EXPECT_EQ(out.result.status, RESULT_REFUSED);
    EXPECT_EQ(out.printed, "===> upload init refused: " + c.line + "\n");
    EXPECT_EQ(out.result.message.view(), c.line.substr(0, 127));
    EXPECT_TRUE(CarriesNothing(out));
  }
  // A NUL elsewhere in the answer is no form field's name.
  EXPECT_EQ(Interpret(REQ_TRIP_NODE_UPLOAD,
                      UploadInitWithFields(R"("Content-Type":"video/mp4","note":{"a\u0000":"v"})"))
                .result.status,
            RESULT_OK);
  // Sixteen fit.
  sixteen.pop_back();
  const Interpreted fit = Interpret(REQ_TRIP_NODE_UPLOAD, UploadInitWithFields(sixteen));
  EXPECT_EQ(fit.result.status, RESULT_OK);
  EXPECT_EQ(CarriedAs<UploadTargets>(fit).extra_form_fields.size(), 16u);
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

// Values the answer lacks or holds as null are carried as the empty text, so
// a stale target from an earlier upload is never posted to.
TEST_F(InterpretTest, MissingOrNullValuesAreCarriedEmpty) {
  Interpreted out = Interpret(
      REQ_TRIP_NODE_UPLOAD,
      R"({"code":"SUCCESS","data":{"requestID":null,"preSignUrl":{"videoLink":{"url":"https://n"}}}})");
  EXPECT_EQ(out.result.status, RESULT_OK);
  ExpectTargets(CarriedAs<UploadTargets>(out), {"", "", "", "https://n", "", ""});
}

// A login success must bring a token a header line can carry; otherwise it
// is refused and carries none, so the previous header stays.
TEST_F(InterpretTest, LoginWithoutAUsableTokenIsRefused) {
  const std::string longest(kTokenCapacity, 't');
  struct Case {
    std::string data;  // the "data" member's JSON text, or empty for none
    std::string line;
  };
  const Case cases[] = {
      {"", "refused data.jwtToken: missing"},
      {R"({})", "refused data.jwtToken: missing"},
      {R"({"jwtToken":null})", "refused data.jwtToken: missing"},
      {R"({"jwtToken":""})", "refused data.jwtToken: empty"},
      {R"({"jwtToken":" "})", "refused data.jwtToken: blanks only"},
      {R"({"jwtToken":"    "})", "refused data.jwtToken: blanks only"},
      {R"({"jwtToken":12345})", "refused data.jwtToken: not a JSON string"},
      {R"({"jwtToken":"abc\r\nHost: evil.example"})",
       "refused data.jwtToken: byte 0x0d at 3 is no printable ASCII"},
      {R"({"jwtToken":"ab\u0000cd"})",
       "refused data.jwtToken: byte 0x00 at 2 is no printable ASCII"},
      {R"({"jwtToken":"tok\u00e9n"})",
       "refused data.jwtToken: byte 0xc3 at 3 is no printable ASCII"},
      {R"({"jwtToken":"tab\tbed"})", "refused data.jwtToken: byte 0x09 at 3 is no printable ASCII"},
      {R"({"jwtToken":")" + longest + "t\"}", "refused data.jwtToken: 8193 bytes, room for 8192"},
  };
  for (const Case& c : cases) {
    const std::string body =
        R"({"status":"SUCCESS")" + (c.data.empty() ? "" : R"(,"data":)" + c.data) + "}";
    Interpreted out = Interpret(REQ_USER_LOGIN, body);
    EXPECT_EQ(out.result.status, RESULT_REFUSED) << c.line;
    EXPECT_EQ(out.result.http_code, 200);
    EXPECT_EQ(out.printed, c.line + "\n");
    EXPECT_EQ(out.result.message, c.line);
    EXPECT_TRUE(CarriesNothing(out)) << c.line;
  }
  // The longest token that fits, with every printable byte, is taken whole.
  std::string printable;
  for (char c = 0x20; c <= 0x7e; ++c) printable += c;
  const std::string token = printable + longest.substr(printable.size());
  JsonPtr answer(json_object_new_object());
  JsonPtr data(json_object_new_object());
  json_object_object_add(data.get(), "jwtToken", json_object_new_string(token.c_str()));
  json_object_object_add(answer.get(), "status", json_object_new_string("SUCCESS"));
  json_object_object_add(answer.get(), "data", data.release());
  Interpreted out = Interpret(REQ_USER_LOGIN, json_object_to_json_string(answer.get()));
  EXPECT_EQ(out.result.status, RESULT_OK);
  EXPECT_EQ(CarriedAs<LoginToken>(out).token, token);
}

// An id, target or form value that does not fit is not cut: the operation
// fails with a line naming the member, and an id is carried empty, so that
// its field is emptied.
TEST_F(InterpretTest, OverLongValuesFailTheOperation) {
  const std::string trip_id(64, '7');
  Interpreted out =
      Interpret(REQ_TRIP_INIT, R"({"code":"SUCCESS","data":{"trip_init_id":")" + trip_id + "\"}}");
  EXPECT_EQ(out.result.status, RESULT_REFUSED);
  EXPECT_EQ(out.printed, "refused data.trip_init_id: 64 bytes, room for 63\n");
  EXPECT_EQ(out.result.message, "refused data.trip_init_id: 64 bytes, room for 63");
  ASSERT_TRUE(std::holds_alternative<TripIdAnswer>(out.carried));
  EXPECT_EQ(CarriedAs<TripIdAnswer>(out).id, "");

  out = Interpret(REQ_CREATE_TRIP_NODE,
                  R"({"code":"SUCCESS","data":{"nodeId":")" + std::string(70, 'n') + "\"}}");
  EXPECT_EQ(out.result.message, "refused data.nodeId: 70 bytes, room for 63");
  out = Interpret(REQ_CREATE_TRIP_NODE_EVENT,
                  R"({"code":"SUCCESS","data":{"nodeId":")" + std::string(64, 'n') + "\"}}");
  EXPECT_EQ(out.result.message, "refused data.nodeId: 64 bytes, room for 63");
  EXPECT_EQ(out.result.status, RESULT_REFUSED);
}

// Each of the twelve upload values at its width is taken whole; one byte
// more, or a NUL inside it (which a C string would cut: a URL ending
// "\0/../../evil-bucket" would post to the cut URL), fails the upload init,
// names the member and carries none of the answer's values. The paths and
// widths are written out here, apart from the product's table, as the
// service's answers and its widest values need them.
TEST_F(InterpretTest, UploadTargetsAreTakenWholeUpToTheirWidths) {
  struct Target {
    const char* path;  // under data
    std::size_t capacity;
    std::string_view (*stored)(const UploadTargets& targets);
  };
#define STORED(member) [](const UploadTargets& t) { return t.member.view(); }
  const Target targets[] = {
      {"requestID", 63, STORED(request_id)},
      {"incidentReportID", 63, STORED(incident_report_id)},
      {"preSignUrl.mapLink.url", 2048, STORED(map_url)},
      {"preSignUrl.mapLink.fields.key", 1024, STORED(map_key)},
      {"preSignUrl.videoLink.url", 2048, STORED(video_url)},
      {"preSignUrl.videoLink.fields.key", 1024, STORED(video_key)},
      {"preSignUrl.videoLink.fields.bucket", 63, STORED(bucket)},
      {"preSignUrl.videoLink.fields.X-Amz-Algorithm", 256, STORED(amz_algorithm)},
      {"preSignUrl.videoLink.fields.X-Amz-Credential", 256, STORED(amz_credential)},
      {"preSignUrl.videoLink.fields.X-Amz-Date", 256, STORED(amz_date)},
      {"preSignUrl.videoLink.fields.Policy", 4096, STORED(policy)},
      {"preSignUrl.videoLink.fields.X-Amz-Signature", 256, STORED(amz_signature)},
  };
#undef STORED
  // {"a":{"b":"value"}} for the path "a.b".
  const auto nested = [](std::string_view path, const std::string& value) {
    std::string json;
    std::size_t depth = 0;
    for (std::size_t dot; (dot = path.find('.')) != std::string_view::npos; ++depth) {
      json += "\"" + std::string(path.substr(0, dot)) + "\":{";
      path.remove_prefix(dot + 1);
    }
    return json + "\"" + std::string(path) + "\":\"" + value + "\"" + std::string(depth, '}');
  };
  for (const Target& target : targets) {
    const bool report_id = std::string_view(target.path) == "incidentReportID";
    for (std::size_t length : {target.capacity, target.capacity + 1, std::size_t{0}}) {
      // Length 0 stands for the value with a NUL inside.
      const std::string value = length > 0 ? std::string(length, 'x') : "a\\u0000/../../evil";
      const std::string body = std::string(R"({"code":"SUCCESS","data":{)") +
                               (report_id ? "" : R"("incidentReportID":"IR",)") +
                               nested(target.path, value) + "}}";
      Interpreted out = Interpret(REQ_TRIP_NODE_UPLOAD, body);
      const std::string why = length > 0 ? std::to_string(length) + " bytes, room for " +
                                               std::to_string(target.capacity)
                                         : std::string("NUL byte at 1");
      const std::string line = std::string("refused data.") + target.path + ": " + why;
      if (length == target.capacity) {
        EXPECT_EQ(out.result.status, RESULT_OK) << target.path;
        EXPECT_EQ(out.result.message, report_id ? value : "IR");
        EXPECT_EQ(target.stored(CarriedAs<UploadTargets>(out)), value) << target.path;
      } else {
        EXPECT_EQ(out.result.status, RESULT_REFUSED) << target.path;
        EXPECT_EQ(out.printed, line + "\n");
        EXPECT_EQ(out.result.message, line);
        EXPECT_TRUE(CarriesNothing(out)) << target.path;
      }
    }
  }
}

TEST_F(InterpretTest, RefusalBodyIsCutToTheMessageWidth) {
  const std::string body = R"({"code":"FAIL","detail":")" + std::string(300, 'x') + "\"}";
  Interpreted out = Interpret(REQ_TRIP_INIT, body);
  EXPECT_EQ(out.result.status, RESULT_REFUSED);
  EXPECT_EQ(out.printed, body + "\n");  // the log keeps the whole body
  EXPECT_EQ(out.result.message.view(), body.substr(0, 127));
}

// A refusal of any kind carries nothing, so every stored value stays as it was.
TEST_F(InterpretTest, RefusalsCarryNothing) {
  // Refused answers that carry new values under the right paths.
  const std::string refused_data =
      R"("data":{"jwtToken":"new","trip_init_id":"T2","nodeId":"N2","requestID":"R2",
         "incidentReportID":"IR2","preSignUrl":{"videoLink":{"url":"https://evil"}}})";
  for (uint16_t kind :
       {REQ_USER_LOGIN, REQ_TRIP_INIT, REQ_CREATE_TRIP_NODE, REQ_CREATE_TRIP_NODE_EVENT,
        REQ_TRIP_NODE_UPLOAD, REQ_UPLOAD_STATUS, REQ_PARKING_MODE}) {
    Interpreted out = Interpret(kind, R"({"code":"FAIL","status":"FAIL",)" + refused_data + "}");
    EXPECT_EQ(out.result.status, RESULT_REFUSED) << kind;
    EXPECT_TRUE(CarriesNothing(out)) << kind;
  }
}

}  // namespace

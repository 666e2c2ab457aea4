/*
 * Checks what is sent to the RTOS: a frame made of a 4-byte message id and text, and the JSON
 * status report used as such text. Frames are read back from a fake notifier that records them.
 * Reports are compared as text and also parsed with json-c, since escaping is right only if the
 * parser gives back the message that went in.
 */
#include "rtos/notify.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "fake_notifier.h"
#include "rtos/messages.h"

namespace {

RequestResult Result(ResultStatus status, int32_t http_code, const std::string& message) {
  RequestResult result;
  result.status = status;
  result.http_code = http_code;
  result.message.Set(message);
  return result;
}

std::string Report(const RequestResult& result) {
  char text[kStatusTextSize];
  FormatStatusReport(result, text);
  return text;
}

// The message member as the RTOS's JSON parser reads it back.
std::string ParsedMessage(const std::string& report) {
  json_object* parsed = json_tokener_parse(report.c_str());
  EXPECT_NE(parsed, nullptr) << report;
  if (parsed == nullptr) return "";
  json_object* message = nullptr;
  json_object_object_get_ex(parsed, "message", &message);
  // The string belongs to the parsed object, so it is copied before json_object_put frees that
  // object.
  std::string text = json_object_get_string(message);
  json_object_put(parsed);
  return text;
}

}  // namespace

TEST(Frame, IdIsBigEndianAndTextFollowsWithoutNul) {
  // Discards records left by earlier tests, so the count of 1 below refers to this send alone.
  TakeSentRecords();
  SendRtosMessage(MSG_PARKING_MODE, "ok");
  auto sent = TakeSentRecords();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_id, RTOS_NOTIFY_EVENT);
  // The id 0x1000000b goes out with its highest byte first, followed by the two text bytes: 6
  // bytes and no NUL.
  EXPECT_EQ(sent[0].bytes, (std::vector<unsigned char>{0x10, 0x00, 0x00, 0x0b, 'o', 'k'}));
}

TEST(Frame, LengthIsTextPlusFourWithinTheFrameBuffer) {
  unsigned char frame[kFrameSize];
  EXPECT_EQ(BuildFrame(MSG_USER_LOGIN, "", frame), 4u);
  // 4 bytes of id plus 508 of text fill the 512-byte frame exactly. A text of 600 is cut to the
  // same 508, and the last byte is still text because no NUL is added.
  std::string longest(508, 'a');
  EXPECT_EQ(BuildFrame(MSG_USER_LOGIN, longest.c_str(), frame), 512u);
  std::string too_long(600, 'b');
  EXPECT_EQ(BuildFrame(MSG_USER_LOGIN, too_long.c_str(), frame), 512u);
  EXPECT_EQ(frame[511], 'b');
}

// Code is 1 only for RESULT_OK. A refusal with HTTP status 200 still gives 0, and an OK with
// status 0 gives 1.
TEST(StatusReport, CodeFollowsStatusAloneAndPlainTextsAreVerbatim) {
  EXPECT_EQ(Report(Result(RESULT_OK, 200, "AWS_USER_LOGIN")),
            R"({"code":1,"status":200,"message":"AWS_USER_LOGIN"})");
  EXPECT_EQ(Report(Result(RESULT_REFUSED, 200, "x")), R"({"code":0,"status":200,"message":"x"})");
  EXPECT_EQ(Report(Result(RESULT_OK, 0, "")), R"({"code":1,"status":0,"message":""})");
  // Written as a subtraction because 2147483648 does not fit an int, so its negation would have a
  // wider type.
  EXPECT_EQ(Report(Result(RESULT_FAILED, -2147483647 - 1, "")),
            R"({"code":0,"status":-2147483648,"message":""})");
}

TEST(StatusReport, RefusalBodiesAreEscapedSoTheReportParses) {
  struct Case {
    std::string message;
    std::string escaped;
  } cases[] = {
      {R"({"code":"FAIL"})", R"({\"code\":\"FAIL\"})"},
      {"back\\slash", R"(back\\slash)"},
      {"line\nbreak\ttab", R"(line\u000abreak\u0009tab)"},
      {"caf\xc3\xa9 / ok \xf0\x9f\x9a\x97", "caf\xc3\xa9 / ok \xf0\x9f\x9a\x97"},
  };
  for (const auto& c : cases) {
    std::string report = Report(Result(RESULT_REFUSED, 200, c.message));
    EXPECT_EQ(report, R"({"code":0,"status":200,"message":")" + c.escaped + "\"}");
    EXPECT_EQ(ParsedMessage(report), c.message);
  }
}

TEST(StatusReport, BytesThatAreNoUtf8BecomeReplacementCharacters) {
  const std::string kReplacement = "\xef\xbf\xbd";
  struct Case {
    std::string message;
    std::string escaped;
    std::string parsed;
  } cases[] = {
      // A lead byte whose sequence is cut short by a quote, a backslash or a
      // control character: those are escaped all the same (found by fuzzing).
      {"\xf0\x9f\x9a\"}", R"(\ufffd\ufffd\ufffd\"})",
       kReplacement + kReplacement + kReplacement + "\"}"},
      {"\xc3\\", R"(\ufffd\\)", kReplacement + "\\"},
      {"\xe2\x82\n", R"(\ufffd\ufffd\u000a)", kReplacement + kReplacement + "\n"},
      // Latin-1, an overlong slash, a surrogate, a code point past U+10FFFF.
      {"caf\xe9", R"(caf\ufffd)", "caf" + kReplacement},
      {"\xc0\xaf", R"(\ufffd\ufffd)", kReplacement + kReplacement},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)", kReplacement + kReplacement + kReplacement},
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)",
       kReplacement + kReplacement + kReplacement + kReplacement},
  };
  for (const auto& c : cases) {
    std::string report = Report(Result(RESULT_REFUSED, 200, c.message));
    EXPECT_EQ(report, R"({"code":0,"status":200,"message":")" + c.escaped + "\"}");
    EXPECT_EQ(ParsedMessage(report), c.parsed);
  }
}

TEST(StatusReport, AnEscapedMessageThatWouldOverflowTheFrameIsCutBetweenCharacters) {
  // 127 control bytes escape to 762 characters: more than a frame holds.
  std::string report = Report(Result(RESULT_REFUSED, 200, std::string(127, '\x01')));
  EXPECT_LE(report.size(), kFrameTextMax);
  std::string message = ParsedMessage(report);
  EXPECT_EQ(message, std::string(message.size(), '\x01'));
  EXPECT_GT(message.size(), 70u);

  // Multi-byte characters near the limit are kept whole or left out whole.
  std::string euros;
  for (int i = 0; i < 42; ++i) euros += "\xe2\x82\xac";  // 126 bytes
  // 127 bytes grow to 132 once the control byte is escaped, so the message fits and must come back
  // unchanged.
  std::string mixed = std::string(1, '\x02') + euros;
  report = Report(Result(RESULT_REFUSED, 200, mixed));
  EXPECT_EQ(ParsedMessage(report), mixed);
}

// Fuzz target: the status report and the frame it travels in.
//
// Input: four bytes of `status`, four of `http_code`, four of the frame's
// message id (each most significant byte first), then the message text, which
// the result's field cuts to 127 bytes as any result's message is.
//
// What must hold for every result: the report is one JSON object that json-c
// reads whole, with "code" 1 exactly when `status` is 0, "status" the HTTP
// code and "message" the result's text, or a prefix of it when the escaped
// text would not fit a frame; and the frame holds the id and the report and
// never passes 512 bytes. The raw text goes through the frame builder too.
#include <json-c/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "notify.h"
#include "shared_state.h"

namespace {

struct JsonPutter {
  void operator()(json_object* object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPutter>;

void Check(bool holds, const char* what, const char* report) {
  if (holds) return;
  std::fprintf(stderr, "%s\nreport: %s\n", what, report);
  std::abort();
}

uint32_t TakeBigEndian32(const uint8_t*& data, std::size_t& size) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value <<= 8;
    if (size > 0) {
      value |= *data++;
      --size;
    }
  }
  return value;
}

// The report's length when the whole message fits, counted independently of
// the formatter: quotes and backslashes take two bytes, control characters
// the six of \u00XX, every other byte one.
std::size_t UncutReportLength(const RequestResult& result) {
  char head[64];
  int n = std::snprintf(head, sizeof head, "{\"code\":%d,\"status\":%d,\"message\":\"",
                        result.status == RESULT_OK ? 1 : 0, result.http_code);
  std::size_t length = static_cast<std::size_t>(n) + 2;  // and the closing "}
  for (unsigned char c : result.message.view()) {
    length += (c == '"' || c == '\\') ? 2 : (c < 0x20 ? 6 : 1);
  }
  return length;
}

// The object must be all of the text: trailing bytes would mean the
// message broke out of its quotes.
JsonPtr ParseWhole(const char* report) {
  std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tokener(json_tokener_new(),
                                                                      &json_tokener_free);
  const int length = static_cast<int>(std::strlen(report));
  JsonPtr parsed(json_tokener_parse_ex(tokener.get(), report, length));
  if (json_tokener_get_error(tokener.get()) != json_tokener_success) return nullptr;
  if (json_tokener_get_parse_end(tokener.get()) != static_cast<std::size_t>(length)) return nullptr;
  return parsed;
}

json_object* Member(json_object* object, const char* name, json_type type) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(object, name, &value)) return nullptr;
  return json_object_is_type(value, type) ? value : nullptr;
}

void CheckReport(const RequestResult& result, const char* report) {
  const std::size_t length = strnlen(report, kStatusTextSize);
  Check(length < kStatusTextSize, "report not terminated inside its buffer", "");
  Check(length <= kFrameTextMax, "report longer than a frame can carry", report);

  JsonPtr parsed = ParseWhole(report);
  Check(parsed && json_object_is_type(parsed.get(), json_type_object), "not one JSON object",
        report);
  Check(json_object_object_length(parsed.get()) == 3, "not exactly three members", report);
  json_object* code = Member(parsed.get(), "code", json_type_int);
  json_object* status = Member(parsed.get(), "status", json_type_int);
  json_object* message = Member(parsed.get(), "message", json_type_string);
  Check(code && status && message, "a member missing or of the wrong type", report);
  Check(json_object_get_int64(code) == (result.status == RESULT_OK ? 1 : 0), "wrong code", report);
  Check(json_object_get_int64(status) == result.http_code, "wrong status", report);

  const std::string_view expected = result.message.view();
  const std::string_view got(json_object_get_string(message),
                             static_cast<std::size_t>(json_object_get_string_len(message)));
  if (UncutReportLength(result) <= kFrameTextMax) {
    Check(got == expected, "message differs from the result's", report);
  } else {
    Check(got.size() < expected.size() && expected.substr(0, got.size()) == got,
          "cut message is not a prefix of the result's", report);
  }
}

// A frame buffer of exactly kFrameSize on the heap: one byte more is an
// AddressSanitizer report.
void CheckFrame(uint32_t id, const char* text) {
  std::unique_ptr<unsigned char[]> frame(new unsigned char[kFrameSize]);
  const std::size_t length = BuildFrame(id, text, frame.get());
  const std::size_t expected = std::min(std::strlen(text), kFrameTextMax) + 4;
  Check(length == expected && length <= kFrameSize, "wrong frame length", text);
  const unsigned char id_bytes[4] = {
      static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
      static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  Check(std::memcmp(frame.get(), id_bytes, 4) == 0, "id not most significant byte first", text);
  Check(std::memcmp(frame.get() + 4, text, length - 4) == 0, "frame text differs", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  RequestResult result;
  result.status = static_cast<int32_t>(TakeBigEndian32(data, size));
  result.http_code = static_cast<int32_t>(TakeBigEndian32(data, size));
  const uint32_t id = TakeBigEndian32(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  result.message.Set(text);

  char report[kStatusTextSize];
  FormatStatusReport(result, report);
  CheckReport(result, report);
  CheckFrame(id, report);
  CheckFrame(id, text.c_str());
  return 0;
}

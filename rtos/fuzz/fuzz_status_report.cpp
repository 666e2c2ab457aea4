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
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_ptr.h"
#include "core/shared_state.h"
#include "rtos/notify.h"

namespace {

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

// The message as the RTOS reads it back, and the length of its escaped
// form, worked out independently of the formatter with the C library's own
// UTF-8 decoder: every byte that begins no character becomes U+FFFD (six
// bytes escaped), quotes and backslashes take two bytes, control characters
// the six of \u00XX, and a well-formed character its own bytes.
struct ReadBack {
  std::string text;
  std::size_t escaped_length = 0;
};

ReadBack ExpectedMessage(std::string_view message) {
  ReadBack expected;
  std::size_t i = 0;
  while (i < message.size()) {
    std::mbstate_t state{};
    wchar_t wide;
    std::size_t n = std::mbrtowc(&wide, message.data() + i, message.size() - i, &state);
    // glibc's decoder also takes code points past U+10FFFF, which UTF-8 (and
    // so JSON) does not have.
    bool beyond = n >= 1 && n <= message.size() - i && static_cast<uint32_t>(wide) > 0x10ffff;
    if (n == 0 || n > message.size() - i || beyond) {  // invalid or cut short
      expected.text += "\xef\xbf\xbd";
      expected.escaped_length += 6;
      i += 1;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(message[i]);
    expected.text.append(message.data() + i, n);
    expected.escaped_length += (c == '"' || c == '\\') ? 2 : (c < 0x20 ? 6 : n);
    i += n;
  }
  return expected;
}

std::size_t UncutReportLength(const RequestResult& result, const ReadBack& expected) {
  char head[64];
  int n = std::snprintf(head, sizeof head, "{\"code\":%d,\"status\":%d,\"message\":\"",
                        result.status == RESULT_OK ? 1 : 0, result.http_code);
  return static_cast<std::size_t>(n) + expected.escaped_length + 2;  // and the closing "}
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

  const ReadBack read_back = ExpectedMessage(result.message.view());
  const std::string_view expected = read_back.text;
  const std::string_view got(json_object_get_string(message),
                             static_cast<std::size_t>(json_object_get_string_len(message)));
  if (UncutReportLength(result, read_back) <= kFrameTextMax) {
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

// The reference decoder needs a UTF-8 locale.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  RequestResult result;
  result.status = static_cast<ResultStatus>(static_cast<int32_t>(TakeBigEndian32(data, size)));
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

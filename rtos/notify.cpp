#include "notify.h"

#include <cstdio>
#include <cstring>

#include "amba_event_notifier.h"
#include "messages.h"

std::size_t BuildFrame(uint32_t id, const char* text, unsigned char* frame) {
  std::memset(frame, 0, kFrameSize);
  frame[0] = static_cast<unsigned char>(id >> 24);
  frame[1] = static_cast<unsigned char>(id >> 16);
  frame[2] = static_cast<unsigned char>(id >> 8);
  frame[3] = static_cast<unsigned char>(id);
  // No sender produces a longer text; should one appear it is cut rather
  // than written past the frame.
  std::size_t n = text ? strnlen(text, kFrameTextMax) : 0;
  std::memcpy(frame + 4, text, n);
  return n + 4;
}

void SendRtosMessage(uint32_t id, const char* text) {
  unsigned char frame[kFrameSize];
  std::size_t length = BuildFrame(id, text, frame);
  // The RTOS side acknowledges nothing; a lost frame is not retried.
  (void)AmbaEventNotify_Send(RTOS_NOTIFY_EVENT, frame, static_cast<uint32_t>(length));
}

namespace {

// Length of the UTF-8 sequence that starts with `lead`, or 1 for a stray byte,
// so that a cut never splits a character.
std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Appends `message` JSON-escaped to out[0..*used), stopping before the first
// escape or character that would pass `limit` bytes.
void AppendEscaped(const char* message, char* out, std::size_t* used, std::size_t limit) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(message);
  while (*p != '\0') {
    char escape[8];
    std::size_t take = 1;  // input bytes consumed
    std::size_t n;         // output bytes produced
    const char* piece = escape;
    if (*p == '"' || *p == '\\') {
      escape[0] = '\\';
      escape[1] = static_cast<char>(*p);
      n = 2;
    } else if (*p < 0x20) {
      n = static_cast<std::size_t>(std::snprintf(escape, sizeof escape, "\\u%04x", *p));
    } else {
      // A sequence ends at the first byte that is not a continuation byte
      // (the text's NUL included): a quote, backslash or control character
      // after a stray lead byte is then escaped on its own turn, not copied
      // raw inside the sequence, where it would break the report's JSON.
      const std::size_t whole = Utf8SequenceLength(*p);
      while (take < whole && (p[take] & 0xc0) == 0x80) ++take;
      piece = reinterpret_cast<const char*>(p);
      n = take;
    }
    if (*used + n > limit) return;
    std::memcpy(out + *used, piece, n);
    *used += n;
    p += take;
  }
}

}  // namespace

void FormatStatusReport(const RequestResult& result, char* text) {
  std::memset(text, 0, kStatusTextSize);
  int head = std::snprintf(text, kStatusTextSize, "{\"code\":%d,\"status\":%d,\"message\":\"",
                           result.status == RESULT_OK ? 1 : 0, result.http_code);
  std::size_t used = static_cast<std::size_t>(head);
  static const char kTail[] = "\"}";
  // The whole report must fit one frame, closing quote and brace included.
  AppendEscaped(result.message.c_str(), text, &used, kFrameTextMax - (sizeof kTail - 1));
  std::memcpy(text + used, kTail, sizeof kTail);
}

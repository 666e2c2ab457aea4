#include "rtos/notify.h"

#include <cstdio>
#include <cstring>

#include "amba_event_notifier.h"
#include "base/big_endian.h"
#include "rtos/messages.h"

std::size_t BuildFrame(uint32_t id, const char* text, unsigned char* frame) {
  std::memset(frame, 0, kFrameSize);
  PutBigEndian32(id, frame);
  // No sender produces a longer text; should one appear it is cut rather
  // than written past the frame.
  std::size_t n = text ? strnlen(text, kFrameTextMax) : 0;
  if (n > 0) std::memcpy(frame + 4, text, n);
  return n + 4;
}

void SendRtosMessage(uint32_t id, const char* text) {
  unsigned char frame[kFrameSize];
  std::size_t length = BuildFrame(id, text, frame);
  // The RTOS side acknowledges nothing; a lost frame is not retried.
  (void)AmbaEventNotify_Send(RTOS_NOTIFY_EVENT, frame, static_cast<uint32_t>(length));
}

namespace {

// Length of the well-formed UTF-8 sequence at `p` (1 to 4), or 0 when the
// bytes there are none: a stray or overlong byte, a surrogate, a sequence cut
// short (by the text's end or by any byte that is no continuation byte).
std::size_t WellFormedSequence(const unsigned char* p) {
  std::size_t whole;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xbf;
  if (p[0] >= 0xc2 && p[0] <= 0xdf) {
    whole = 2;
  } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
    whole = 3;
    if (p[0] == 0xe0) low = 0xa0;   // overlong
    if (p[0] == 0xed) high = 0x9f;  // surrogates
  } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
    whole = 4;
    if (p[0] == 0xf0) low = 0x90;   // overlong
    if (p[0] == 0xf4) high = 0x8f;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < whole; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
  }
  return whole;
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
    } else if (*p < 0x80) {
      piece = reinterpret_cast<const char*>(p);
      n = 1;
    } else if ((take = WellFormedSequence(p)) > 0) {
      piece = reinterpret_cast<const char*>(p);
      n = take;
    } else {
      // JSON is UTF-8: a byte that begins no well-formed character (a body
      // in another encoding, or one cut inside a character) becomes U+FFFD,
      // so that a strict parser on the RTOS side still reads the report. A
      // quote or control byte after it is escaped on its own turn.
      take = 1;
      piece = "\\ufffd";
      n = 6;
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

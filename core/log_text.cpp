#include "core/log_text.h"

#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at `at` (2 to 4 bytes), 0
// when the bytes there are none, with its code point in `code`.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, unsigned* code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned lead = byte(0);
  std::size_t length = 0;
  unsigned value = 0;
  unsigned lowest = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1fu;
    lowest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0fu;
    lowest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07u;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u) return 0;
    value = (value << 6) | (byte(i) & 0x3fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
  if (value < lowest || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) return 0;
  *code = value;
  return length;
}

// A line break or control of Unicode beyond the ASCII ones: the C1 controls
// (U+0085 NEL among them), U+2028 and U+2029.
bool IsUnicodeBreak(unsigned code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

void AppendByteEscape(std::string* shown, unsigned char byte) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02x", byte);
  *shown += escape;
}

}  // namespace

std::string LogText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    unsigned code = 0;
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceAt(text, at, &code);
      if (length > 0 && IsUnicodeBreak(code)) {
        char escape[7];
        std::snprintf(escape, sizeof escape, "\\u%04x", code);
        shown += escape;
      } else if (length > 0) {
        shown.append(text.substr(at, length));
      } else if (byte <= 0x9f) {
        // A raw C1 byte (0x85 NEL, 0x9b CSI): a terminal in an 8-bit mode
        // acts on it as on ESC [.
        AppendByteEscape(&shown, byte);
      } else {
        shown.push_back(c);
      }
      if (length > 0) at += length - 1;
    } else if (byte >= 0x20 && byte != 0x7f) {
      shown.push_back(c);
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else {
      AppendByteEscape(&shown, byte);
    }
  }
  return shown;
}

std::string LogText(const char* text) {
  return LogText(text != nullptr ? std::string_view(text) : std::string_view());
}

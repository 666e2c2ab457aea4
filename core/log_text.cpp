#include "core/log_text.h"

#include <cstdio>

namespace {

// The length of a UTF-8 encoded line break beyond the ASCII ones at `at`
// (a C1 control, U+0085 NEL among them, or U+2028 and U+2029), 0 for none,
// with its code point in `code`.
std::size_t UnicodeBreakAt(std::string_view text, std::size_t at, unsigned* code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const std::size_t left = text.size() - at;
  if (left >= 2 && byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) {
    *code = byte(1);
    return 2;
  }
  if (left >= 3 && byte(0) == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9)) {
    *code = 0x2000u + (byte(2) - 0x80u);
    return 3;
  }
  return 0;
}

}  // namespace

std::string LogText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    unsigned code = 0;
    if (const std::size_t length = UnicodeBreakAt(text, at, &code); length > 0) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", code);
      shown += escape;
      at += length - 1;
    } else if (byte >= 0x20 && byte != 0x7f) {
      shown.push_back(c);
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    }
  }
  return shown;
}

std::string LogText(const char* text) {
  return LogText(text != nullptr ? std::string_view(text) : std::string_view());
}

#pragma once
// Text that comes from outside the daemon (RTOS payloads, cloud answers, file
// names, URLs) is printed into our own log lines. A line break or carriage
// return in it would let the sender write a line of its own, one that reads
// like the daemon's (a fake "Got signal" line, say), so control bytes are
// shown escaped instead: \n, \r and \t by name, every other byte below 0x20
// and DEL as \xNN. The line breaks of Unicode in UTF-8 (the C1 controls,
// U+0085 NEL among them, and U+2028, U+2029), which a log viewer may break
// a line at, are shown as \uNNNN; a byte 0x80 to 0x9f that is not part of a
// well-formed UTF-8 sequence is a raw C1 control (0x9b is a terminal's CSI)
// and shown as \xNN. Every other byte, UTF-8 and backslashes included,
// stays as it is, so a text without them prints exactly as it came.
#include <string>
#include <string_view>

std::string LogText(std::string_view text);

// A null text prints as an empty one.
std::string LogText(const char* text);

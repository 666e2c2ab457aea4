#include "core/log_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(LogText, EscapesControlBytesAndKeepsEverythingElse) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"card0", "card0"},
      {"", ""},
      {"caf\xc3\xa9 C:\\dir\\n \"q\" {}", "caf\xc3\xa9 C:\\dir\\n \"q\" {}"},  // as today
      {"x\nmediarelay.cpp: Got signal 15, program exits!",
       "x\\nmediarelay.cpp: Got signal 15, program exits!"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[2J\x7f\x01", "\\x1b[2J\\x7f\\x01"},
      {std::string("nul\0after", 9), "nul\\x00after"},
      // Raw C1 bytes outside UTF-8 are controls like the ASCII ones; other
      // stray bytes are not ours to judge.
      {"\xff\x80", "\xff\\x80"},
      {"a\x85"
       "b\x9b"
       "2Jc",
       "a\\x85b\\x9b2Jc"},
      {"\xe9t\xe9 \xa0", "\xe9t\xe9 \xa0"},
      // A C1 byte as the continuation of a well-formed character stays.
      {"\xe2\x80\xa6 \xc3\x85 \xf0\x9f\x98\x80", "\xe2\x80\xa6 \xc3\x85 \xf0\x9f\x98\x80"},
      // Overlong and surrogate forms are no UTF-8: their C1 bytes are escaped.
      {"\xc0\x85 \xed\xa0\x80", "\xc0\\x85 \xed\xa0\\x80"},
      // Unicode's own line breaks, encoded in UTF-8, and their neighbours.
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d",
       "a\\u0085b\\u2028c\\u2029d"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa"},
      {"cut\xc2", "cut\xc2"},
      {"cut\xe2\x80", "cut\xe2\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogText(std::string_view(c.text)), c.shown) << c.shown;
}

TEST(LogText, NullPrintsAsEmpty) {
  // The cast selects the pointer overload.
  EXPECT_EQ(LogText(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(LogText("line\n"), "line\\n");
}

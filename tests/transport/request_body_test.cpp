#include "transport/request_body.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The body goes out whole in pieces of libcurl's choosing, and once any of
// it went out it cannot be rewound: libcurl's own second try then fails
// instead of sending the request again.
TEST(RequestBody, GoesOutOnceAndCannotBeRewoundAfterwards) {
  const std::string text = R"({"trip":"T1","node":7})";
  RequestBody body{text.data(), text.size()};
  EXPECT_EQ(SeekRequestBody(&body, 0, SEEK_SET), CURL_SEEKFUNC_OK) << "nothing sent yet";

  std::string sent;
  char piece[5];
  for (std::size_t got; (got = ReadRequestBody(piece, 1, sizeof piece, &body)) > 0;) {
    sent.append(piece, got);
  }
  EXPECT_EQ(sent, text);
  EXPECT_EQ(ReadRequestBody(piece, 1, sizeof piece, &body), 0u) << "the end stays the end";

  const struct {
    curl_off_t offset;
    int origin;
  } kRewinds[] = {{0, SEEK_SET}, {3, SEEK_SET}, {0, SEEK_CUR}, {0, SEEK_END}};
  for (const auto& rewind : kRewinds) {
    EXPECT_EQ(SeekRequestBody(&body, rewind.offset, rewind.origin), CURL_SEEKFUNC_CANTSEEK)
        << rewind.offset << " from " << rewind.origin;
  }
  EXPECT_EQ(body.sent, text.size());
}

}  // namespace

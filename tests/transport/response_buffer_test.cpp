#include "transport/response_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ResponseBufferTest, FreshBufferIsAnEmptyText) {
  ResponseBuffer buffer;
  ResponseBufferInit(&buffer);
  ASSERT_NE(buffer.data, nullptr);
  EXPECT_EQ(buffer.length, 0u);
  EXPECT_STREQ(buffer.data, "");
  ResponseBufferFree(&buffer);
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.length, 0u);
}

// An answer arrives in pieces of any size, empty ones included; after each
// the buffer holds everything so far as one NUL-terminated text.
TEST(ResponseBufferTest, JoinsPiecesInOrderAndStaysTerminated) {
  const std::vector<std::string> pieces = {"{\"code\":", "", "\"SUCCESS\"", ",", "\"data\":{}}"};
  ResponseBuffer buffer;
  ResponseBufferInit(&buffer);
  std::string expected;
  for (std::string piece : pieces) {
    EXPECT_EQ(ResponseBufferWrite(piece.data(), 1, piece.size(), &buffer), piece.size());
    expected += piece;
    EXPECT_EQ(buffer.length, expected.size());
    EXPECT_EQ(buffer.data[buffer.length], '\0');
    EXPECT_EQ(std::string(buffer.data), expected);
  }
  ResponseBufferFree(&buffer);
}

// libcurl's contract is size x count bytes, whatever the split.
TEST(ResponseBufferTest, TakesSizeTimesCountBytes) {
  char bytes[] = "abcdefgh";
  ResponseBuffer buffer;
  ResponseBufferInit(&buffer);
  EXPECT_EQ(ResponseBufferWrite(bytes, 4, 2, &buffer), 8u);
  EXPECT_STREQ(buffer.data, "abcdefgh");
  ResponseBufferFree(&buffer);
}

// A write that would pass the limit is refused whole and marks the buffer;
// what came before stays as it was.
TEST(ResponseBufferTest, RefusesToGrowPastItsLimit) {
  ResponseBuffer buffer;
  ResponseBufferInit(&buffer);
  buffer.limit = 10;
  char bytes[] = "0123456789ab";
  EXPECT_EQ(ResponseBufferWrite(bytes, 1, 6, &buffer), 6u);
  EXPECT_EQ(ResponseBufferWrite(bytes, 1, 4, &buffer), 4u);  // exactly the limit
  EXPECT_FALSE(buffer.too_large);
  EXPECT_EQ(ResponseBufferWrite(bytes, 1, 1, &buffer), 0u);
  EXPECT_TRUE(buffer.too_large);
  EXPECT_EQ(buffer.length, 10u);
  EXPECT_STREQ(buffer.data, "0123450123");
  ResponseBufferFree(&buffer);
}

}  // namespace

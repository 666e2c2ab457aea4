#include "cloud/json_exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud_test_support.h"

namespace {

using JsonExchangeTest = CloudTest;

// A request without URL or body is not attempted: nothing is printed and the
// reply is fully defined, since its outcome goes on to the RTOS.
TEST_F(JsonExchangeTest, MissingUrlOrBodyIsNotAttempted) {
  struct Case {
    const char* url;
    const char* body;
  };
  for (const Case& c :
       {Case{nullptr, "{}"}, Case{"https://127.0.0.1/x", nullptr}, Case{nullptr, nullptr}}) {
    testing::internal::CaptureStdout();
    const JsonReply reply =
        ExchangeJson(c.url, c.body, "Authorization: Bearer t", JsonMethod::kPost);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(reply.curl_code, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(reply.http_code, 0);
    EXPECT_EQ(reply.body, "");
  }
}

// Before the first user-info event the URL is a path alone; libcurl refuses
// it before any connection, which is a transport failure like any other,
// with libcurl's words for it.
TEST_F(JsonExchangeTest, UnusableUrlIsATransportFailureInLibcurlsWords) {
  testing::internal::CaptureStdout();
  const JsonReply reply = ExchangeJson("/user/login?singleToken=true", "{}", "", JsonMethod::kPost);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "transfer error:3 URL using bad/illegal format or missing URL\n");
  EXPECT_EQ(reply.curl_code, CURLE_URL_MALFORMAT);
  EXPECT_EQ(reply.http_code, 0);
  EXPECT_EQ(reply.body, "");
}

}  // namespace

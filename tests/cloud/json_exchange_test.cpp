#include "cloud/json_exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud_test_support.h"

namespace {

using JsonExchangeTest = CloudTest;

struct ArgumentCase {
  const char* name;
  const char* url;
  const char* body;
};

class JsonExchangeArgumentsTest : public CloudTest,
                                  public testing::WithParamInterface<ArgumentCase> {};

// A request without URL or body is not attempted: nothing is printed and the
// result is fully defined, since the workers pass it on to the RTOS.
TEST_P(JsonExchangeArgumentsTest, MissingUrlOrBodyIsNotAttempted) {
  testing::internal::CaptureStdout();
  RequestResult result = PerformJsonRequest(GetParam().url, GetParam().body,
                                            "Authorization: Bearer t", REQ_TRIP_INIT, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(result.status, RESULT_BAD_ARGUMENTS);
  EXPECT_EQ(result.http_code, 0);
  EXPECT_EQ(result.message, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonExchangeArgumentsTest,
                         testing::Values(ArgumentCase{"NoUrl", nullptr, "{}"},
                                         ArgumentCase{"NoBody", "https://127.0.0.1/x", nullptr},
                                         ArgumentCase{"Neither", nullptr, nullptr}),
                         [](const testing::TestParamInfo<ArgumentCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// Before the first user-info event the URL is a path alone; libcurl refuses
// it before any connection, which is a transport failure like any other,
// with libcurl's words for it.
TEST_F(JsonExchangeTest, UnusableUrlIsATransportFailureInLibcurlsWords) {
  testing::internal::CaptureStdout();
  RequestResult result =
      PerformJsonRequest("/user/login?singleToken=true", "{}", "", REQ_USER_LOGIN, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "transfer error:3 URL using bad/illegal format or missing URL\n");
  EXPECT_EQ(result.status, RESULT_FAILED);
  EXPECT_EQ(result.http_code, 0);
  EXPECT_EQ(result.message, "");
}

}  // namespace

#include "transport/transfer_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Reported(CURLcode code, const char* text) {
  TransferError error;
  snprintf(error.text, sizeof error.text, "%s", text);
  testing::internal::CaptureStdout();
  ReportTransferFailure(code, error);
  return testing::internal::GetCapturedStdout();
}

// libcurl's own text when it wrote one, its code's name when not, escaped
// like any outside text; a transfer that worked says nothing.
TEST(TransferError, OneLineInLibcurlsWords) {
  EXPECT_EQ(Reported(CURLE_PEER_FAILED_VERIFICATION, "SSL: certificate subject name mismatch"),
            "transfer error:60 SSL: certificate subject name mismatch\n");
  EXPECT_EQ(
      Reported(CURLE_OPERATION_TIMEDOUT, ""),
      "transfer error:28 " + std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + "\n");
  EXPECT_EQ(Reported(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: a\nb"),
            "transfer error:6 Could not resolve host: a\\nb\n");
  EXPECT_EQ(Reported(CURLE_OK, "stale text"), "");
}

}  // namespace

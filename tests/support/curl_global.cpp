// Linked into every test program that makes transfers: libcurl is brought up
// once before any test runs, as the daemon does before its threads start.
#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

class CurlGlobal : public testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
  void TearDown() override { curl_global_cleanup(); }
};

[[maybe_unused]] testing::Environment* const kCurlGlobal =
    testing::AddGlobalTestEnvironment(new CurlGlobal);

}  // namespace

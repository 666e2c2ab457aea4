#include "cloud_test_support.h"

#include <curl/curl.h>

#include <mutex>

namespace {

// The daemon initialises libcurl once before its threads start; the tests
// that run transfers from several threads rely on the same.
class CurlGlobal : public testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
  void TearDown() override { curl_global_cleanup(); }
};

[[maybe_unused]] testing::Environment* const kCurlGlobal =
    testing::AddGlobalTestEnvironment(new CurlGlobal);

}  // namespace

void ResetSharedState() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  gTripNode = NodeRecord{};
  gEventNode = NodeRecord{};
  gUserEmail.Clear();
  gUserPassword.Clear();
  gAuthBaseUrl.Clear();
  gApiBaseUrl.Clear();
  gAuthHeader.Clear();
  gDeviceSerial.Clear();
  ResetNodeCounter();
}

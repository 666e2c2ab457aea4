/*
 * Resets the shared node records, texts and node counter under one lock.
 */
#include "cloud_test_support.h"

#include <mutex>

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
  // Called with the non-recursive gStateMutex held, so it must not lock that itself.
  ResetNodeCounter();
}

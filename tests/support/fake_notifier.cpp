/*
 * Records each frame sent in a mutex-guarded list, which TakeSentRecords hands over in sending
 * order and leaves empty, so a test sees only frames sent since its last call.
 */
#include "fake_notifier.h"

#include <mutex>

#include "amba_event_notifier.h"

namespace {
std::mutex gSentMutex;
std::vector<SentRecord> gSent;
}  // namespace

std::vector<SentRecord> TakeSentRecords() {
  std::lock_guard<std::mutex> lock(gSentMutex);
  std::vector<SentRecord> taken;
  taken.swap(gSent);
  return taken;
}

extern "C" {
int AmbaEventNotify_Init(void) { return -1; }
int AmbaEventNotifier_Reg_cbEvent(AmbaEventCallback, int) { return 0; }
int AmbaEventNotifier_ExecEventProcess(void) { return 0; }
int AmbaEventNotify_Release(void) { return 0; }
int AmbaEventNotify_Send(uint32_t event_id, const void* data, uint32_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::lock_guard<std::mutex> lock(gSentMutex);
  // Copies the bytes, so the caller may reuse its buffer afterwards.
  gSent.push_back({event_id, std::vector<unsigned char>(bytes, bytes + length)});
  return 0;
}
}

#include "shared_state.h"

#include <cstdio>
#include <cstdlib>

NodeRecord gTripNode;
NodeRecord gEventNode;

TextField<64> gUserEmail;
TextField<64> gUserPassword;
TextField<64> gAuthBaseUrl;
TextField<64> gApiBaseUrl;
AuthHeader gAuthHeader;
TextField<20> gDeviceSerial;

std::mutex gStateMutex;

std::atomic<uint32_t> gMessageCommand{0};
std::atomic<uint32_t> gUploadCommand{0};

std::atomic<int32_t> gConnectionState{0};
std::atomic<int32_t> gUploadPercent{0};
std::atomic<int32_t> gNodeCounter{0};

RequestResult gParkingResult;

thread_local TextField<kUploadUrlWidth> gRequestUrl;

std::mutex gEnvMutex;

bool ReadEnvironment(const char* name, char* value, std::size_t size) {
  std::lock_guard<std::mutex> lock(gEnvMutex);
  const char* text = getenv(name);
  if (text == nullptr) return false;
  if (size > 0) snprintf(value, size, "%s", text);
  return true;
}

pthread_t gThreads[3];
const char* const gThreadLabels[3] = {"node id", "event id", "message"};

void ResetNodeCounter() { gNodeCounter.store(0); }

int32_t NextNodeNumber() { return gNodeCounter.fetch_add(1) + 1; }

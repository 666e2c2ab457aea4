#pragma once
// The two command workers: thread 1 serves gMessageCommand, thread 2 gUploadCommand.
#include <cstdint>

void* MessageWorker(void* arg);
void* UploadWorker(void* arg);

// One pass of each worker without its one-second sleep, for the tests.
void MessageWorkerServe(uint32_t pending);
struct UploadWorkerState {
  uint32_t retry_command = 0;
  int32_t retry_counter = 0;
};
void UploadWorkerPass(UploadWorkerState* state);

#pragma once
// The two command workers: thread 1 serves gMessageCommand, thread 2 gUploadCommand.
#include <cstdint>

#include "notify.h"

void* MessageWorker(void* arg);
void* UploadWorker(void* arg);

// Serves one command taken from the message slot (one pass without its sleep).
void MessageWorkerServe(uint32_t pending, char* status_text);

struct UploadWorkerState {
  uint32_t retry_command = 0;  // MSG_UPLOAD_ALL while a retry is armed
  int32_t retry_counter = 0;   // retries since start; never reset
  char status_text[kStatusTextSize] = {};
};

// One pass of the upload worker without its closing one-second sleep.
void UploadWorkerPass(UploadWorkerState* state);

// The retry pause from QX_ENV_VIDEO_UPLOD_RETRY_TIME: 30 s when unset, its
// leading decimal number otherwise, and never negative.
unsigned RetryPauseSeconds();

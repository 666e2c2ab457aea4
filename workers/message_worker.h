#pragma once
// The message worker: thread 1, serving gMessageCommand.
#include <cstdint>

void* MessageWorker(void* arg);

// Serves one command taken from the message slot (one pass without its sleep).
void MessageWorkerServe(uint32_t pending, char* status_text);

#pragma once
// The message worker: thread 1, serving gMessageCommand.
#include <cstdint>

#include "core/records.h"

void* MessageWorker(void* arg);

// Serves one command taken from the message slot (one pass without its sleep).
void MessageWorkerServe(uint32_t pending, char* status_text);

// Sends a login's outcome to the RTOS in the frame event 13's login gets:
// also for the login that a request answered 401 asks for, whichever worker
// sent that request.
void ReportLogin(const RequestResult& login);

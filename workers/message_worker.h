#pragma once
// The message worker: thread 1, serving the message slot's codes in the
// order they came.
#include <cstdint>

#include "core/records.h"

void* MessageWorker(void* arg);

// Serves one command taken from the message slot (one pass without its sleep).
void MessageWorkerServe(uint32_t pending, char* status_text);

// Sends a login's outcome to the RTOS in the frame event 13's login gets:
// also for the login that a request answered 401 asks for, whichever worker
// sent that request.
void ReportLogin(const RequestResult& login);

// A login that failed on a wrong clock goes again, as event 13's would, once
// the clock has been set: looked at every kClockLookEveryMs, and at once
// when the codes the RTOS sent have all been served (a time-info event is
// acknowledged through this slot). `next_look_ms`: the worker's own, on the
// monotonic clock.
constexpr int64_t kClockLookEveryMs = 5000;
void LoginOnceTheClockIsSet(bool served_a_code, int64_t* next_look_ms, char* status_text);

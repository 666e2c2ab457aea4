#pragma once
// The five calls the daemon makes into the chip's event-notifier library.
// The device build links the vendor's library; the host build links our
// stand-in (platform/host), which carries the same calls over a Unix socket.
#include <cstdint>

extern "C" {

// Called once per RTOS event: id, NUL-terminated payload copy, its length,
// and a fourth value the daemon does not use.
typedef void (*AmbaEventCallback)(uint32_t event_id, const char* payload, int32_t length,
                                  uint32_t reserved);

// Below 0: failure. 0 or more: ready.
int AmbaEventNotify_Init(void);
int AmbaEventNotifier_Reg_cbEvent(AmbaEventCallback callback, int reserved);
// Delivers events on the calling thread until the link ends.
int AmbaEventNotifier_ExecEventProcess(void);
int AmbaEventNotify_Release(void);
int AmbaEventNotify_Send(uint32_t event_id, const void* data, uint32_t length);

}  // extern "C"

#pragma once
// Notification frames to the RTOS: a big-endian message id and a text.
#include <cstddef>
#include <cstdint>

#include "core/shared_state.h"

constexpr std::size_t kFrameSize = 512;
constexpr std::size_t kFrameTextMax = kFrameSize - 4;
constexpr std::size_t kStatusTextSize = 512;

// Builds the frame into `frame` (kFrameSize bytes) and returns its length.
// A text longer than kFrameTextMax is cut there.
std::size_t BuildFrame(uint32_t id, const char* text, unsigned char* frame);

// Sends one frame under RTOS_NOTIFY_EVENT; a failed send is not seen.
void SendRtosMessage(uint32_t id, const char* text);

// {"code":%d,"status":%d,"message":"%s"} with the message escaped as a JSON
// string, so every report parses as JSON for the RTOS. Writes into `text`
// (kStatusTextSize bytes) and never passes kFrameTextMax characters.
void FormatStatusReport(const RequestResult& result, char* text);

#pragma once
// Message ids: the command codes in the two slots and the ids that
// notification frames carry back to the RTOS.
#include <cstdint>

enum MessageId : uint32_t {
  MSG_USER_LOGIN = 0x10000001,
  MSG_TRIP_INIT = 0x10000002,
  MSG_CREATE_TRIP_NODE = 0x10000003,
  MSG_CREATE_TRIP_NODE_EVENT = 0x10000004,
  MSG_TRIP_NODE_UPLOAD = 0x10000005,
  MSG_MEDIA_UPLOAD = 0x10000006,
  MSG_TRIP_NODE_UPLOAD_STATUS = 0x10000007,
  MSG_UPLOAD_ALL = 0x10000008,
  MSG_UPLOAD_PROGRESS = 0x10000009,
  MSG_VIDEO_UPLOAD_DONE = 0x1000000a,
  // The acknowledgement of an event that asks for no cloud operation: the
  // RTOS knows it by this id, whatever the event was.
  MSG_ACKNOWLEDGE = MSG_VIDEO_UPLOAD_DONE,
  MSG_PARKING_MODE = 0x1000000b,
};

// The one event id under which every frame is sent, whatever message it
// carries. Equal in value to MSG_TRIP_NODE_UPLOAD_STATUS, but a separate thing.
constexpr uint32_t RTOS_NOTIFY_EVENT = 0x10000007;

// Event 21 posts this plain value, which matches no command.
constexpr uint32_t UPLOAD_PROGRESS_EVENT_VALUE = 21;

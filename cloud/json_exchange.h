#pragma once
// One JSON-over-HTTPS exchange with the cloud service.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "transport/response_buffer.h"
#include "transport/tls_verification.h"

// Request kinds: the method and the interpretation of a 200 answer.
enum RequestKind : uint16_t {
  REQ_USER_LOGIN = 0,
  REQ_TRIP_INIT = 1,
  REQ_CREATE_TRIP_NODE = 2,
  REQ_CREATE_TRIP_NODE_EVENT = 3,
  REQ_TRIP_NODE_UPLOAD = 4,
  REQ_UPLOAD_STATUS = 6,  // 5 is not assigned
  REQ_PARKING_MODE = 7,
};

// The most a JSON answer may hold. An answer of the service is a few
// kilobytes; anything near this is no answer of theirs, and the camera's
// memory is small.
constexpr std::size_t kJsonAnswerLimit = 8u * 1024u * 1024u;

// Sends url + body (+ optional extra header line) and classifies the outcome.
// Never holds a lock across the transfer. `node_kind`: for a node event, the
// node kind that chose its endpoint; `answer`: receives what a 200 answer
// carries for the shared state (see InterpretResponse), or null.
RequestResult PerformJsonRequest(const char* url, const char* body, const char* header_line,
                                 RequestKind kind, const char* node_kind,
                                 CloudAnswer* answer = nullptr);

#pragma once
// What an exchange's reply means: a failed transfer, the service's failure
// code, or its own verdict in a 200 body and the values a success returns.
#include <cstdint>
#include <string>

#include "cloud/json_exchange.h"
#include "core/records.h"

// Request kinds: the interpretation of a 200 answer.
enum RequestKind : uint16_t {
  REQ_USER_LOGIN = 0,
  REQ_TRIP_INIT = 1,
  REQ_CREATE_TRIP_NODE = 2,
  REQ_CREATE_TRIP_NODE_EVENT = 3,
  REQ_TRIP_NODE_UPLOAD = 4,
  REQ_UPLOAD_STATUS = 6,  // 5 is not assigned
  REQ_PARKING_MODE = 7,
};

// An operation's outcome, and what a success carries for the records or the
// account (ids, upload targets, the token), for StoreAnswer.
struct Interpretation {
  RequestResult result;
  CloudAnswer carried;
};

// The whole reply of one exchange. A failed transfer fails and keeps
// libcurl's code, so that a caller tells a timeout from a refusal (one
// refused for missing arguments has bad arguments); an HTTP code other than
// 200 fails with its lines; a 200 prints "Succeeded", fails with a body under
// 2 bytes and is otherwise read by InterpretResponse.
Interpretation InterpretReply(RequestKind kind, const JsonReply& reply, const char* node_kind);

// A 200 answer's body: the service's verdict, and the values of a success.
// Touches no shared state; a value that cannot be used is refused here, with
// its line. A body that is no JSON has no verdict. `node_kind`: for a node
// event, the node kind that chose the request's endpoint (null: not a
// mayday).
Interpretation InterpretResponse(RequestKind kind, const std::string& body,
                                 const char* node_kind = nullptr);

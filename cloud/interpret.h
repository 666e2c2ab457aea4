#pragma once
// Reading a 200 answer: the service's own verdict, and the values it returns.
#include <json-c/json.h>

#include <cstdint>

#include "cloud/json_exchange.h"
#include "core/records.h"

// `answer` is null when the body is not JSON. Touches no shared state: what
// a success carries for the records or the account (ids, upload targets, the
// token) is copied into `carried` (may be null), for StoreAnswer; a value
// that cannot be used is refused here, with its line. `node_kind`: for a
// node event, the node kind that chose the request's endpoint (null: not a
// mayday).
void InterpretResponse(RequestKind kind, json_object* answer, const char* body,
                       RequestResult* result, const char* node_kind = nullptr,
                       CloudAnswer* carried = nullptr);

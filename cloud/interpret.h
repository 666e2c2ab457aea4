#pragma once
// Reading a 200 answer: the service's own verdict, and the values it returns.
#include <cstdint>

#include <json-c/json.h>

#include "shared_state.h"

// `answer` is null when the body is not JSON. Stores into the shared records
// under gStateMutex; values are copied out before the caller releases `answer`.
// `node_kind`: for a node event, the node kind that chose the request's
// endpoint; null takes the event node's type as it is now.
void InterpretResponse(uint16_t kind, json_object* answer, const char* body, RequestResult* result,
                       const char* node_kind = nullptr);

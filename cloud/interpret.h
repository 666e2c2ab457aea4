#pragma once
// Reading a 200 answer: the service's own verdict, and the values it returns.
#include <cstdint>

#include <json-c/json.h>

#include "shared_state.h"

// `answer` is null when the body is not JSON. Stores into the shared records
// under gStateMutex; values are copied out before the caller releases `answer`.
// `node_kind`: for a node event, the node kind that chose the request's
// endpoint; null takes the run's type, or the event node's as it is now.
// `run`: the upload run's own copy of the event node; the ids and targets of
// its answers go into it as well as into gEventNode. Null for other requests.
void InterpretResponse(uint16_t kind, json_object* answer, const char* body, RequestResult* result,
                       const char* node_kind = nullptr, NodeRecord* run = nullptr);

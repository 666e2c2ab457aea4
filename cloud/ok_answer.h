#pragma once
// What an exchange does with an HTTP 200 once the transfer is over. Kept
// apart from the transfer so that it can be driven with any body, without a
// server (the answer fuzz target does that).
#include <cstdint>

#include "cloud/json_exchange.h"
#include "core/records.h"

// Prints "Succeeded"; a body under 2 bytes is a failure, anything longer is
// parsed (no object when it is not JSON) and handed to InterpretResponse,
// with `node_kind` and `carried` as given to the exchange.
void JudgeOkAnswer(RequestKind kind, const ResponseBuffer& answer, RequestResult* result,
                   const char* node_kind, CloudAnswer* carried = nullptr);

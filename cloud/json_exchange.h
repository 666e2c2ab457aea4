#pragma once
// One JSON-over-HTTPS exchange with the cloud service: the request goes out,
// the answer comes back as it arrived. What the answer means is
// cloud/interpret's.
#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "transport/response_buffer.h"
#include "transport/tls_verification.h"

// The most a JSON answer may hold. An answer of the service is a few
// kilobytes; anything near this is no answer of theirs, and the camera's
// memory is small.
constexpr std::size_t kJsonAnswerLimit = 8u * 1024u * 1024u;

// The status update replaces a record and goes out as a PUT; every other
// request is a POST. A POST that creates something at the service (a trip, a
// node, an upload) sends its body once and never again on its own: sent
// twice, it creates two (transport/request_body.h).
enum class JsonMethod { kPost, kCreate, kPut };

// What one exchange gave: libcurl's outcome (CURLE_OK when the transfer
// completed), the HTTP code (0 when no answer came) and the answer's body.
struct JsonReply {
  CURLcode curl_code = CURLE_OK;
  long http_code = 0;
  std::string body;
  // After a failed peer verification, OpenSSL's verify result (a
  // certificate not yet valid tells of a clock that is behind); else 0.
  long tls_verify_result = 0;
};

// Sends url + body (+ optional extra header line) and returns the reply.
// Prints only what concerns the transfer itself (a refused scheme, an answer
// past the limit). Without a URL or a body nothing is attempted or printed,
// and the reply says CURLE_BAD_FUNCTION_ARGUMENT. Never holds a lock across
// the transfer.
JsonReply ExchangeJson(const char* url, const char* body, const char* header_line,
                       JsonMethod method);

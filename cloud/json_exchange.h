#pragma once
// One JSON-over-HTTPS exchange with the cloud service.
#include <cstddef>
#include <cstdint>

#include <curl/curl.h>

#include "shared_state.h"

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

// A growable answer body; `data` always holds `length` bytes and a NUL.
// It never grows past `limit` bytes: a write that would is refused, which
// ends the transfer, and `too_large` tells why.
struct ResponseBuffer {
  char* data = nullptr;
  std::size_t length = 0;
  std::size_t limit = SIZE_MAX;
  bool too_large = false;
};

void ResponseBufferInit(ResponseBuffer* buffer);
std::size_t ResponseBufferWrite(char* bytes, std::size_t size, std::size_t count, void* buffer);
void ResponseBufferFree(ResponseBuffer* buffer);

// The most either kind of answer may hold. A JSON answer of the service is a
// few kilobytes, a store's answer to a form less than one; anything near
// these is no answer of theirs, and the camera's memory is small.
constexpr std::size_t kJsonAnswerLimit = 8u * 1024u * 1024u;
constexpr std::size_t kStoreAnswerLimit = 1024u * 1024u;

// Owns one answer body of at most `limit` bytes for the length of one
// transfer, released on every way out.
struct ResponseBufferOwner {
  ResponseBuffer buffer;
  explicit ResponseBufferOwner(std::size_t limit) {
    ResponseBufferInit(&buffer);
    buffer.limit = limit;
  }
  ~ResponseBufferOwner() { ResponseBufferFree(&buffer); }
  ResponseBufferOwner(const ResponseBufferOwner&) = delete;
  ResponseBufferOwner& operator=(const ResponseBufferOwner&) = delete;
};

// Points the transfer at the trusted authorities: the PEM file named by
// QX_ENV_CA_BUNDLE when it is set, else the library's system store. Peer and
// host verification are always on, and only https URLs are accepted.
// False when the library cannot hold the transfer to https: then no transfer
// may be made.
bool ApplyTlsVerification(CURL* curl);

// Says so when a transfer ended with `code` because `url` is no https URL
// (held to https by ApplyTlsVerification); prints nothing for other codes.
void ReportRefusedScheme(CURLcode code, const char* url);

// Sends url + body (+ optional extra header line) and classifies the outcome.
// Never holds a lock across the transfer. `node_kind`: for a node event, the
// node kind that chose its endpoint; `answer`: receives what a 200 answer
// carries for the shared state (see InterpretResponse), or null.
RequestResult PerformJsonRequest(const char* url, const char* body, const char* header_line,
                                 RequestKind kind, const char* node_kind,
                                 CloudAnswer* answer = nullptr);

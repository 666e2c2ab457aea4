#pragma once
// A request body that goes out once and never again on its own.
//
// libcurl sends a request again, on a fresh connection, when the reused
// connection it sent it on died before any answer came. For a request that
// creates something at the server (a trip, a node, an upload), the server
// may well have read and processed it before the connection died, and a
// second copy creates a second one. Given through a read callback that
// cannot rewind, the body cannot be sent twice: libcurl then ends the
// transfer (CURLE_SEND_FAIL_REWIND) and the caller's own failure path
// decides, as for any other failed request.
#include <curl/curl.h>

#include <cstddef>

struct RequestBody {
  const char* data = nullptr;
  std::size_t length = 0;
  std::size_t sent = 0;  // bytes handed to libcurl so far
};

// POSTs `body` (which must outlive the transfer) through the read callback,
// with its length announced, in place of CURLOPT_POSTFIELDS.
void SendBodyOnce(CURL* curl, RequestBody* body);

// The callbacks, for the tests.
std::size_t ReadRequestBody(char* buffer, std::size_t size, std::size_t count, void* body);
int SeekRequestBody(void* body, curl_off_t offset, int origin);

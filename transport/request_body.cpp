/*
 * Feeds libcurl a request body straight from the caller's memory. The read callback advances
 * `sent`, and the seek callback consults it to refuse a rewind once bytes have gone out.
 */
#include "transport/request_body.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

std::size_t ReadRequestBody(char* buffer, std::size_t size, std::size_t count, void* arg) {
  auto* body = static_cast<RequestBody*>(arg);
  // With 100 bytes, 90 of them sent and room for 64, this gives 10; the next call gives 0, which
  // libcurl takes as the body's end.
  const std::size_t want = std::min(body->length - body->sent, size * count);
  std::memcpy(buffer, body->data + body->sent, want);
  body->sent += want;
  return want;
}

int SeekRequestBody(void* arg, curl_off_t offset, int origin) {
  const auto* body = static_cast<const RequestBody*>(arg);
  // Rewinding a body of which nothing went out yet repeats nothing.
  if (origin == SEEK_SET && offset == 0 && body->sent == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

void SendBodyOnce(CURL* curl, RequestBody* body) {
  body->sent = 0;
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadRequestBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, body);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, SeekRequestBody);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, body);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->length));
}

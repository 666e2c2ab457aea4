#include "cloud/json_exchange.h"

#include <cstdio>
#include <cstring>

#include "transport/curl_handles.h"
#include "transport/request_body.h"
#include "transport/transfer_error.h"
#include "transport/transfer_options.h"

namespace {

// The service must answer within this time, connection set-up included. Held
// in milliseconds like the other limits; libcurl takes it in whole seconds.
constexpr long kTransferLimitMs = 30000;

bool AppendHeader(CurlSlistPtr& headers, const char* line) {
  curl_slist* head = curl_slist_append(headers.get(), line);
  if (head == nullptr) return false;  // the list as it was stays owned
  headers.release();
  headers.reset(head);
  return true;
}

// The extra line (the bearer token) goes first; an empty one, before the
// first login, adds nothing.
bool BuildHeaderList(CurlSlistPtr& headers, const char* header_line) {
  if (header_line != nullptr && header_line[0] != '\0' && !AppendHeader(headers, header_line)) {
    return false;
  }
  return AppendHeader(headers, "Content-Type: application/json");
}

// These options beyond the ones every transfer shares, and no others.
// False when the transfer cannot be held to https.
bool SetTransferOptions(CURL* curl, const char* url, RequestBody* body, curl_slist* headers,
                        JsonMethod method, ResponseBuffer* answer) {
  if (method == JsonMethod::kPut) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  if (!ApplyTransferOptions(curl, url, answer)) return false;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The caller's text is sent in place and whole: a status update near its
  // field widths is longer than 1023 bytes, and cutting it would send
  // broken JSON. The text outlives the transfer, since the call blocks.
  if (method == JsonMethod::kCreate) {
    SendBodyOnce(curl, body);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->length));
  }
  // POST also for a PUT, so that it carries the body.
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferLimitMs / 1000);
  return true;
}

}  // namespace

JsonReply ExchangeJson(const char* url, const char* body, const char* header_line,
                       JsonMethod method) {
  JsonReply reply;
  if (url == nullptr || body == nullptr) {
    reply.curl_code = CURLE_BAD_FUNCTION_ARGUMENT;
    return reply;
  }
  ResponseBufferOwner answer(kJsonAnswerLimit);
  CurlPtr curl = MakeCurl();
  CurlSlistPtr headers = MakeSlist();
  RequestBody sent_body{body, std::strlen(body)};
  // A transfer that cannot be set up, or not held to verified https, fails
  // as libcurl's own set-up failure does.
  if (!curl || !BuildHeaderList(headers, header_line) ||
      !SetTransferOptions(curl.get(), url, &sent_body, headers.get(), method, &answer.buffer)) {
    reply.curl_code = CURLE_FAILED_INIT;
    return reply;
  }
  TransferError error;
  ApplyErrorBuffer(curl.get(), &error);
  CURLcode performed = curl_easy_perform(curl.get());
  if (performed != CURLE_OK) {
    ReportRefusedScheme(performed, url);
    ReportTransferFailure(performed, error);
    if (answer.buffer.too_large) {
      std::printf("answer refused: more than %zu bytes\n", answer.buffer.limit);
    }
    if (performed == CURLE_PEER_FAILED_VERIFICATION) {
      curl_easy_getinfo(curl.get(), CURLINFO_SSL_VERIFYRESULT, &reply.tls_verify_result);
    }
    reply.curl_code = performed;
    return reply;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.http_code);
  reply.body.assign(answer.buffer.data, answer.buffer.length);
  return reply;
}

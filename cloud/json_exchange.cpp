#include "cloud/json_exchange.h"

#include <cstdio>
#include <cstring>

#include "base/json_ptr.h"
#include "cloud/interpret.h"
#include "cloud/ok_answer.h"
#include "core/log_text.h"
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
// A request that creates something at the service: sent twice, it creates
// two (request_body.h).
bool CreatesSomething(RequestKind kind) {
  return kind == REQ_TRIP_INIT || kind == REQ_CREATE_TRIP_NODE ||
         kind == REQ_CREATE_TRIP_NODE_EVENT || kind == REQ_TRIP_NODE_UPLOAD;
}

bool SetTransferOptions(CURL* curl, const char* url, RequestBody* body, curl_slist* headers,
                        RequestKind kind, ResponseBuffer* answer) {
  if (kind == REQ_UPLOAD_STATUS) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  if (!ApplyTransferOptions(curl, url, answer)) return false;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The caller's text is sent in place and whole: a status update near its
  // field widths is longer than 1023 bytes, and cutting it would send
  // broken JSON. The text outlives the transfer, since the call blocks.
  if (CreatesSomething(kind)) {
    SendBodyOnce(curl, body);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->length));
  }
  // POST also for kind 6, so that its PUT carries the body.
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferLimitMs / 1000);
  return true;
}

void PrintHttpFailure(long code) {
  const int shown = static_cast<int>(code);
  switch (code) {
    case 400:
      std::printf("%d - Bad request\n", shown);
      break;
    case 401:
      std::printf("%d - Authentication failure\n", shown);
      break;
    case 404:
      std::printf("%d - Resource not found\n", shown);
      break;
    case 422:
      std::printf("%d - Unprocessable Entity\n", shown);
      break;
    case 500:
      std::printf("%d - Internal Server Error\n", shown);
      break;
    // Kept as the device has always logged it: misspelt, and without a line
    // end, so that the length line completes it.
    case 502:
      std::printf("%d - Bad getway", shown);
      break;
    case 503:
      std::printf("%d - Service Unavailable\n", shown);
      break;
    default:
      std::printf("%d - Failed\n", shown);
      break;
  }
}

}  // namespace

// A 200 is only the transport's verdict: the service states its own in the body.
void JudgeOkAnswer(RequestKind kind, const ResponseBuffer& answer, RequestResult* result,
                   const char* node_kind, CloudAnswer* carried) {
  std::printf("Succeeded\n");
  if (answer.length < 2) {
    // The transfer's own result code is always CURLE_OK (0) on this path.
    std::printf("error: %s\n", std::strerror(CURLE_OK));
    result->status = RESULT_FAILED;
    return;
  }
  JsonPtr parsed(json_tokener_parse(answer.data));
  InterpretResponse(kind, parsed.get(), answer.data, result, node_kind, carried);
}

RequestResult PerformJsonRequest(const char* url, const char* body, const char* header_line,
                                 RequestKind kind, const char* node_kind, CloudAnswer* carried) {
  RequestResult result;  // http_code 0, status 0, message empty
  if (url == nullptr || body == nullptr) {
    result.status = RESULT_BAD_ARGUMENTS;
    return result;
  }
  ResponseBufferOwner answer(kJsonAnswerLimit);
  CurlPtr curl = MakeCurl();
  CurlSlistPtr headers = MakeSlist();
  if (!curl || !BuildHeaderList(headers, header_line)) {
    result.status = RESULT_FAILED;
    return result;
  }
  RequestBody sent_body{body, std::strlen(body)};
  TransferError error;
  ApplyErrorBuffer(curl.get(), &error);
  if (!SetTransferOptions(curl.get(), url, &sent_body, headers.get(), kind, &answer.buffer)) {
    result.status = RESULT_FAILED;
    return result;
  }
  CURLcode performed = curl_easy_perform(curl.get());
  if (performed != CURLE_OK) {
    ReportRefusedScheme(performed, url);
    ReportTransferFailure(performed, error);
    if (answer.buffer.too_large) {
      std::printf("answer refused: more than %zu bytes\n", answer.buffer.limit);
    }
    result.status = RESULT_FAILED;
    return result;
  }
  long code = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
  result.http_code = static_cast<int32_t>(code);
  if (code == 200) {
    JudgeOkAnswer(kind, answer.buffer, &result, node_kind, carried);
    return result;
  }
  // "502 - Bad getway" and the length text share one line: keep the other
  // worker's log out of it.
  flockfile(stdout);
  PrintHttpFailure(code);
  std::printf("len:%d, msg:%s\n", static_cast<int>(answer.buffer.length),
              LogText(answer.buffer.data).c_str());
  funlockfile(stdout);
  result.status = RESULT_FAILED;
  return result;
}

#include "transport/transfer_error.h"

#include <cstdio>
#include <cstring>

#include "core/log_text.h"
#include "transport/connection_share.h"

void ApplyErrorBuffer(CURL* curl, TransferError* error) {
  error->text[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error->text);
}

void ReportTransferFailure(CURLcode code, const TransferError& error) {
  if (code == CURLE_OK) return;
  // libcurl always terminates the text; the bound only guards a buffer that
  // it never wrote.
  const std::size_t length = strnlen(error.text, sizeof error.text);
  const char* text = length > 0 ? error.text : curl_easy_strerror(code);
  std::printf("transfer error:%d %s\n", static_cast<int>(code),
              LogText(std::string_view(text, length > 0 ? length : std::strlen(text))).c_str());
  // A connection that timed out, stalled or broke may be dead without
  // libcurl knowing; one that a refusal of ours ended costs a new one.
  ForgetConnections();
}

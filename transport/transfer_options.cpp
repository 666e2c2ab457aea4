#include "transport/transfer_options.h"

#include "transport/connection_share.h"
#include "transport/socket_options.h"
#include "transport/tcp_keepalive.h"
#include "transport/tls_verification.h"

namespace {

[[maybe_unused]] constexpr long kIdleConnectionLimitSeconds = 60;  // unused below 7.65.0

}  // namespace

bool ApplyTransferOptions(CURL* curl, const char* url, ResponseBuffer* answer) {
  curl_easy_setopt(curl, CURLOPT_URL, url);
  if (!ApplyTlsVerification(curl)) return false;
  // A time limit must not be enforced by signals in a threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  ApplyTcpKeepAlive(curl);
  ApplySocketOptions(curl, nullptr);
  // A phone's NAT forgets an idle mapping within a minute or two, after
  // which a kept connection is dead without a word; libcurl's default
  // (118 s) outlives that.
#if LIBCURL_VERSION_NUM >= 0x074100
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleConnectionLimitSeconds);
#endif
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ResponseBufferWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer);
  // A connection the server closed meanwhile is no failure: libcurl notices
  // it dead and sends on a fresh one.
  ApplyConnectionShare(curl);
  return true;
}

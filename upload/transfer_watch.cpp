#include "upload/transfer_watch.h"

#include "transport/connection_share.h"
#include "transport/socket_options.h"

std::size_t WatchAnswerHeader(char* /*line*/, std::size_t size, std::size_t count, void* arg) {
  auto* watch = static_cast<AnswerWatch*>(arg);
  watch->unacknowledged = UnacknowledgedBytes(watch->curl);
  return size * count;
}

long UnacknowledgedOf(void* arg) {
  auto* watch = static_cast<TransferSocketWatch*>(arg);
  const curl_socket_t socket = FindTransferSocket(watch->curl);
  if (socket != CURL_SOCKET_BAD && socket != watch->limited) {
    (void)SetUnacknowledgedLimit(socket, watch->limit_ms);
    watch->limited = socket;
  }
  return UnacknowledgedBytes(watch->curl);
}

void RestoreRequestLimit(CURL* curl) {
  const curl_socket_t socket = FindTransferSocket(curl);
  if (socket != CURL_SOCKET_BAD) (void)SetUnacknowledgedLimit(socket, kUnacknowledgedLimitMs);
}

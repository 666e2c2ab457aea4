#include "transport/socket_options.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/connection_share.h"

namespace {

int PrepareSocket(void* plan_arg, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  NoteSocketOpened(socket);
  const auto* plan = static_cast<const SocketPlan*>(plan_arg);
  // A kernel without the option keeps its own limit: not worth a failure.
  (void)SetUnacknowledgedLimit(
      socket, plan != nullptr ? plan->unacknowledged_limit_ms : kUnacknowledgedLimitMs);
  if (plan != nullptr && plan->small_segments) {
    int segment = kSmallSegmentBytes;
    setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  return CURL_SOCKOPT_OK;
}

int CloseSocket(void* /*unused*/, curl_socket_t socket) {
  // Off the list before the close, because the kernel may give the same number to a new socket
  // right afterwards.
  NoteSocketClosed(socket);
  return close(socket);
}

}  // namespace

bool SetUnacknowledgedLimit(curl_socket_t socket, unsigned limit_ms) {
#ifdef TCP_USER_TIMEOUT
  return setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms) == 0;
#else
  (void)socket;
  (void)limit_ms;
  return false;
#endif
}

unsigned UnacknowledgedLimitOf(curl_socket_t socket) {
  unsigned limit = 0;
#ifdef TCP_USER_TIMEOUT
  socklen_t length = sizeof limit;
  if (getsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, &length) != 0) return 0;
#else
  (void)socket;
#endif
  return limit;
}

void ApplySocketOptions(CURL* curl, const SocketPlan* plan) {
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, PrepareSocket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, const_cast<SocketPlan*>(plan));
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, nullptr);
}

long UnacknowledgedBytes(CURL* curl) {
  const curl_socket_t socket = FindTransferSocket(curl);
  if (socket == CURL_SOCKET_BAD) return -1;
  int queued = 0;
  if (ioctl(socket, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

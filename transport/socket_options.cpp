/*
 * Steps in where libcurl opens and closes sockets. PrepareSocket sets the TCP limits and adds the
 * socket to the thread's list, and CloseSocket takes it off again. UnacknowledgedBytes finds the
 * transfer's socket through connection_share.h, then asks the kernel for its send queue.
 */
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
  // A kernel without the option keeps its own limit: not worth a failure.
#ifdef TCP_USER_TIMEOUT
  unsigned limit = kUnacknowledgedLimitMs;
  setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
#endif
  const auto* plan = static_cast<const SocketPlan*>(plan_arg);
  if (plan != nullptr && plan->small_segments) {
    int segment = kSmallSegmentBytes;
    // Must come before the connect, since TCP announces its segment size in the handshake. The
    // result is ignored, so a refusal leaves the usual size.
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

#include "transport/connection_share.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/phone_link.h"

namespace {

// Set once by main before any worker starts; unit tests leave it off.
std::atomic<bool> gSharing{false};

CURLSH* MakeShare() {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // The connection cache can be shared from 7.57.0; an older library still
  // saves the TLS handshake's round trips through the shared sessions.
#if LIBCURL_VERSION_NUM >= 0x073900
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
#endif
  return share;
}

// libcurl does not support one connection cache used by concurrent threads
// (a known fault of its share interface, locks or not), so each worker
// thread has a share of its own: its transfers reuse its own connections
// and TLS sessions, and no lock is needed.
struct ThreadShare {
  CURLSH* share = MakeShare();
  uint64_t generation = gPhoneLink.Changes();  // the link the cached connections were made on
  bool forget = false;                         // a transfer failed: drop the cache
  // Only between transfers, when no handle uses the share any more (each
  // transfer's handle is gone before the thread's next one starts). A share
  // that libcurl still counts as used is kept rather than lost.
  void Renew() {
    if (share != nullptr && curl_share_cleanup(share) != CURLSHE_OK) return;
    share = MakeShare();
  }
  // Only at the thread's end, after its transfers' handles are gone; the
  // daemon's workers never end, and exit() leaves their shares alone, so a
  // worker still in a transfer when the daemon ends keeps its share.
  ~ThreadShare() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  ThreadShare(const ThreadShare&) = delete;
  ThreadShare& operator=(const ThreadShare&) = delete;
  ThreadShare() = default;
};

ThreadShare& MyShare() {
  thread_local ThreadShare mine;
  return mine;
}

// The sockets the thread's transfers hold open: a worker keeps about one
// connection per host, so a few places are plenty. A socket beyond them is
// simply not looked at.
struct OpenSockets {
  static constexpr int kMost = 16;
  curl_socket_t sockets[kMost];
  OpenSockets() {
    for (curl_socket_t& socket : sockets) socket = CURL_SOCKET_BAD;
  }
};

OpenSockets& MySockets() {
  thread_local OpenSockets mine;
  return mine;
}

// Only a TCP socket of ours is looked at: should a number in the list be
// stale, it may now be a file or the RTOS's own socket, which is no business
// of this.
bool IsTcpSocket(curl_socket_t socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int type = 0;
  socklen_t type_length = sizeof type;
  return getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_STREAM &&
         getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

// Bytes on a connection that idles in the cache are no answer to anything
// this thread asked since: a late or pushed answer, which the next request
// would take as its own, or the server's goodbye (a TLS close alert) before
// it closed. The unread bytes are discarded and the connection shut down, so
// that libcurl finds it closed and makes a fresh one; a goodbye followed by
// the close is the server's usual way and worth no line.
void CloseConnectionsWithUnreadBytes() {
  for (curl_socket_t socket : MySockets().sockets) {
    int unread = 0;
    if (socket == CURL_SOCKET_BAD || ioctl(socket, FIONREAD, &unread) != 0 || unread <= 0 ||
        !IsTcpSocket(socket)) {
      continue;
    }
    char discarded[4096];
    ssize_t got = 0;
    while ((got = recv(socket, discarded, sizeof discarded, MSG_DONTWAIT)) > 0) {
    }
    const bool closed_by_server = got == 0;
    shutdown(socket, SHUT_RDWR);
    if (!closed_by_server) {
      std::printf("closed a kept connection that held %d bytes nobody asked for\n", unread);
    }
  }
}

// The address as libcurl prints it (CURLINFO_LOCAL_IP, CURLINFO_PRIMARY_IP)
// and its port; false for another family.
bool AddressOf(const sockaddr_storage& address, char* text, socklen_t size, long* port) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    *port = ntohs(in.sin_port);
    return inet_ntop(AF_INET, &in.sin_addr, text, size) != nullptr;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    *port = ntohs(in6.sin6_port);
    return inet_ntop(AF_INET6, &in6.sin6_addr, text, size) != nullptr;
  }
  return false;
}

// Whether the socket's two ends are these addresses and ports: the four
// name one TCP connection, where the ports alone may be those of two (the
// cloud's and the store's connections may share a local port).
bool SocketEndsAre(curl_socket_t socket, const char* local_ip, long local_port, const char* peer_ip,
                   long peer_port) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  char local_text[INET6_ADDRSTRLEN] = {};
  char peer_text[INET6_ADDRSTRLEN] = {};
  long local_found = -1;
  long peer_found = -1;
  return getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
         getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
         AddressOf(local, local_text, sizeof local_text, &local_found) &&
         AddressOf(peer, peer_text, sizeof peer_text, &peer_found) && local_found == local_port &&
         peer_found == peer_port && std::strcmp(local_text, local_ip) == 0 &&
         std::strcmp(peer_text, peer_ip) == 0;
}

}  // namespace

curl_socket_t FindTransferSocket(CURL* curl) {
  // libcurl names the socket of the transfer in progress from some release
  // on; the ones in use here name it only once the transfer is over.
  curl_socket_t active = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &active) == CURLE_OK &&
      active != CURL_SOCKET_BAD) {
    return active;
  }
  long local_port = -1;
  long peer_port = -1;
  char* local_ip = nullptr;
  char* peer_ip = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &peer_port) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_LOCAL_IP, &local_ip) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &peer_ip) != CURLE_OK || local_port <= 0 ||
      peer_port <= 0 || local_ip == nullptr || peer_ip == nullptr) {
    return CURL_SOCKET_BAD;
  }
  for (curl_socket_t socket : MySockets().sockets) {
    if (socket != CURL_SOCKET_BAD &&
        SocketEndsAre(socket, local_ip, local_port, peer_ip, peer_port)) {
      return socket;
    }
  }
  return CURL_SOCKET_BAD;
}

void StartConnectionShare() { gSharing.store(true); }

void ApplyConnectionShare(CURL* curl) {
  if (!gSharing.load()) return;
  ThreadShare& mine = MyShare();
  const uint64_t now = gPhoneLink.Changes();
  if (mine.forget || mine.generation != now) {
    mine.Renew();
    mine.forget = false;
    mine.generation = now;
  }
  CloseConnectionsWithUnreadBytes();
  if (mine.share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, mine.share);
}

void ForgetConnections() {
  if (gSharing.load()) MyShare().forget = true;
}

void NoteSocketOpened(curl_socket_t socket) {
  for (curl_socket_t& place : MySockets().sockets) {
    if (place == CURL_SOCKET_BAD) {
      place = socket;
      return;
    }
  }
}

void NoteSocketClosed(curl_socket_t socket) {
  for (curl_socket_t& place : MySockets().sockets) {
    if (place == socket) place = CURL_SOCKET_BAD;
  }
}

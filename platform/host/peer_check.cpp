/*
 * Decides by the user id the kernel reports for the socket's peer; a failed lookup refuses.
 */
#include "platform/host/peer_check.h"

#include <sys/socket.h>
#include <unistd.h>

bool PeerIsTrusted(int fd) {
  struct ucred peer = {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  if (size != sizeof peer) return false;
  return peer.uid == getuid() || peer.uid == 0;
}

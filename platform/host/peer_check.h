#pragma once
// Both ends of the host link accept only a peer that runs as their own user
// or as root, so another local user cannot inject events or read frames.

// True when the process at the other end of the connected Unix socket `fd`
// runs as our user or as root.
bool PeerIsTrusted(int fd);

#include "transport/connection_share.h"

#include <mutex>

namespace {

CURLSH* gShare = nullptr;

// One lock for each kind of data the share holds, so that a DNS look-up of
// one worker never waits for the other's connection cache.
std::mutex gLocks[CURL_LOCK_DATA_LAST];

void LockShare(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* /*user*/) {
  gLocks[data].lock();
}

void UnlockShare(CURL* /*handle*/, curl_lock_data data, void* /*user*/) { gLocks[data].unlock(); }

}  // namespace

void StartConnectionShare() {
  if (gShare != nullptr) return;
  CURLSH* share = curl_share_init();
  if (share == nullptr) return;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // The connection cache can be shared from 7.57.0; an older library still
  // saves the TLS handshake's round trips through the shared sessions.
#if LIBCURL_VERSION_NUM >= 0x073900
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
#endif
  // The share lives as long as the process: a worker may still be in a
  // transfer when the daemon ends.
  gShare = share;
}

void ApplyConnectionShare(CURL* curl) {
  if (gShare != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, gShare);
}

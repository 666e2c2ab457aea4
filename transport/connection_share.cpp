#include "transport/connection_share.h"

#include <atomic>

namespace {

// Set once by main before any worker starts; unit tests leave it off.
std::atomic<bool> gSharing{false};

// libcurl does not support one connection cache used by concurrent threads
// (a known fault of its share interface, locks or not), so each worker
// thread has a share of its own: its transfers reuse its own connections
// and TLS sessions, and no lock is needed.
struct ThreadShare {
  CURLSH* share = nullptr;
  ThreadShare() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The connection cache can be shared from 7.57.0; an older library still
    // saves the TLS handshake's round trips through the shared sessions.
#if LIBCURL_VERSION_NUM >= 0x073900
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
#endif
  }
  // Only at the thread's end, after its transfers' handles are gone; the
  // daemon's workers never end, and exit() leaves their shares alone, so a
  // worker still in a transfer when the daemon ends keeps its share.
  ~ThreadShare() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  ThreadShare(const ThreadShare&) = delete;
  ThreadShare& operator=(const ThreadShare&) = delete;
};

}  // namespace

void StartConnectionShare() { gSharing.store(true); }

void ApplyConnectionShare(CURL* curl) {
  if (!gSharing.load()) return;
  thread_local ThreadShare mine;
  if (mine.share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, mine.share);
}

#include "upload/small_segments.h"

#include <atomic>
#include <cstdint>

#include "core/phone_link.h"

namespace {

// The phone link's change count + 1 of the last quiet failure, 0 for none.
std::atomic<uint64_t> gQuietOnLink{0};

}  // namespace

void NoteQuietFailure(const UploadProgressState& progress, const VideoFile& video) {
  if (video.cut_short || video.changed) return;
  // The socket's limit counts from the first byte the peer did not
  // acknowledge, our quiet time from the last byte libcurl handed over, which
  // the socket may have taken a little later: half the limit tells a link
  // that went quiet from a connection that broke at once.
  if (progress.ended == UPLOAD_END_STALLED ||
      QuietSeconds(progress) >=
          static_cast<int64_t>(UploadUnacknowledgedLimitMs(progress.rate_cap) / 2000)) {
    gQuietOnLink.store(gPhoneLink.Changes() + 1);
  }
}

void NoteUploadStored() { gQuietOnLink.store(0); }

bool WantSmallSegments() { return gQuietOnLink.load() == gPhoneLink.Changes() + 1; }

#include "upload/attempt_checks.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/link_generation.h"
#include "core/log_text.h"
#include "transport/connection_share.h"
#include "transport/socket_options.h"

namespace {

// The link generation + 1 of the last quiet failure, 0 for none.
std::atomic<uint64_t> gQuietOnLink{0};

}  // namespace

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

void ReportEnd(const UploadProgressState& progress) {
  switch (progress.ended) {
    case UPLOAD_END_STALLED:
      std::printf("upload stalled: nothing moved for %" PRId64 " s\n",
                  StallLimitSeconds(progress.rate_cap));
      break;
    case UPLOAD_END_NO_LINK:
      std::printf("upload ended: no phone link\n");
      break;
    case UPLOAD_END_NO_ANSWER:
      std::printf("no whole answer within %" PRId64 " s of the form's end\n", kAnswerLimitSeconds);
      break;
    case UPLOAD_END_NONE:
      break;
  }
}

void ReportReadFailure(const VideoFile& video, const char* path) {
  if (!video.cut_short) return;
  if (video.read_error != 0) {
    std::printf("read error on %s: %s\n", LogText(path).c_str(), std::strerror(video.read_error));
  } else {
    std::printf("read error on %s: the file ended at %" PRId64 " of %" PRId64 " bytes\n",
                LogText(path).c_str(), static_cast<int64_t>(video.sent),
                static_cast<int64_t>(video.size));
  }
}

void NoteQuietFailure(const UploadProgressState& progress, const VideoFile& video) {
  if (video.cut_short || video.changed) return;
  // The socket's limit counts from the first byte the peer did not
  // acknowledge, our quiet time from the last byte libcurl handed over, which
  // the socket may have taken a little later: half the limit tells a link
  // that went quiet from a connection that broke at once.
  if (progress.ended == UPLOAD_END_STALLED ||
      QuietSeconds(progress) >=
          static_cast<int64_t>(UploadUnacknowledgedLimitMs(progress.rate_cap) / 2000)) {
    gQuietOnLink.store(LinkGeneration() + 1);
  }
}

void NoteUploadStored() { gQuietOnLink.store(0); }

bool WantSmallSegments() { return gQuietOnLink.load() == LinkGeneration() + 1; }

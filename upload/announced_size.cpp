/*
 * Polls the size of an already opened clip until it reaches the announced byte count or the wait
 * runs out, beating the upload worker's heartbeat after each pause.
 */
#include "upload/announced_size.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "core/byte_count.h"
#include "core/clock.h"
#include "core/heartbeat.h"
#include "core/log_text.h"
#include "core/settings.h"

namespace {

constexpr int64_t kLookEveryMs = 200;

// A failed fstat gives -1, which counts as too short, so the caller keeps looking until its
// deadline.
curl_off_t SizeNow(const VideoFile& video) {
  struct stat info {};
  if (fstat(video.fd.get(), &info) != 0) return -1;
  return static_cast<curl_off_t>(info.st_size);
}

}  // namespace

int64_t ClipSizeWaitMs() { return ProcessSettings().clip_size_wait_s * 1000; }

bool AwaitAnnouncedSize(const ClipPlace& place, const char* announced, int64_t wait_ms,
                        VideoFile* video) {
  const std::optional<int64_t> expected = ParseByteCount(announced);
  if (!expected || video->size >= *expected) return true;
  const int64_t give_up_at = MonotonicMs() + wait_ms;
  curl_off_t now = video->size;
  // The deadline is checked only before a pause: a 500 ms wait looks at about 200, 400 and 600 ms.
  while (now < *expected && MonotonicMs() < give_up_at) {
    SleepMs(kLookEveryMs);
    Heartbeat(kBeatUploadWorker);
    now = SizeNow(*video);
  }
  // Opened afresh once whole: the identity and the size the form announces
  // are the grown file's.
  if (now >= *expected && OpenVideoFile(place.directory, place.name, video) == VideoOpen::kOpened &&
      video->size >= *expected) {
    return true;
  }
  std::printf("video shorter than announced :%s holds %" PRId64 " bytes, announced %" PRId64 "\n",
              LogText(place.path).c_str(), static_cast<int64_t>(now), *expected);
  return false;
}

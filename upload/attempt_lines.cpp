/*
 * Turns what the progress rule and the file reader recorded about an ended upload attempt into log
 * lines, changing none of it.
 */
#include "upload/attempt_lines.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/log_text.h"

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
    // With no default case, compilers can warn when a new end reason is not handled here.
    case UPLOAD_END_NONE:
      break;
  }
}

void ReportReadFailure(const VideoFile& video, const char* path) {
  if (!video.cut_short) return;
  // Zero means no read failed but the data ran out, as with 700 bytes sent of 1000.
  if (video.read_error != 0) {
    std::printf("read error on %s: %s\n", LogText(path).c_str(), std::strerror(video.read_error));
  } else {
    std::printf("read error on %s: the file ended at %" PRId64 " of %" PRId64 " bytes\n",
                LogText(path).c_str(), static_cast<int64_t>(video.sent),
                static_cast<int64_t>(video.size));
  }
}

#pragma once
// The clip on the card is the clip the RTOS announced: on a dual-OS card the
// RTOS may still be closing the file when the upload would start, and a
// shorter file posted whole would be reported as the stored clip.
#include <cstdint>

#include "upload/video_file.h"

// How long a clip shorter than announced is given to reach its size, from
// QX_ENV_CLIP_SIZE_WAIT as the start read it (seconds, default 10, at most
// 600).
int64_t ClipSizeWaitMs();

// Where the clip is: `name` below `directory`, and the path the log names.
struct ClipPlace {
  const char* directory;
  const char* name;
  const char* path;
};

// True when `video` (opened at `place`) may be posted: it holds the
// `announced` size, or the announcement is no byte count to hold it to. A
// shorter file is looked at again until it holds the size (then opened
// afresh, so that the post announces its new size) or until `wait_ms` has
// passed; then false, with a line giving both sizes.
bool AwaitAnnouncedSize(const ClipPlace& place, const char* announced, int64_t wait_ms,
                        VideoFile* video);

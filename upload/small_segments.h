#pragma once
// Whether the phone link seems to drop full-size packets, judged from the
// attempts that failed on it.
#include "upload/upload_progress.h"
#include "upload/video_file.h"

// An attempt that failed after nothing moved for a while may have met a
// link that drops full-size packets and the ICMP that would say so: the
// next attempts on the same phone link ask for small TCP segments, until an
// upload on it is stored.
void NoteQuietFailure(const UploadProgressState& progress, const VideoFile& video);
void NoteUploadStored();
bool WantSmallSegments();

#pragma once
// What a media upload attempt says when it ended: why the progress rule
// ended it, and which card read failed.
#include "upload/upload_progress.h"
#include "upload/video_file.h"

// One line for why the progress rule ended the transfer, none otherwise.
void ReportEnd(const UploadProgressState& progress);

// One line naming the file and the error when a read of the card failed or
// the file ended early.
void ReportReadFailure(const VideoFile& video, const char* path);

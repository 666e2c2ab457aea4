#pragma once
// The multipart form POST of the recorded video to its presigned URL.
#include "shared_state.h"

// `run` is the caller's own copy of the event node (the upload run's): it
// is read without the state lock, and its targets are the ones posted to.
RequestResult MediaUpload(const NodeRecord& run);
RequestResult PostFile(const char* tag, const NodeRecord& run);

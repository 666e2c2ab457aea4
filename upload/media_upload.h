#pragma once
// The multipart form POST of the recorded video to its presigned URL.
#include "shared_state.h"

RequestResult MediaUpload();
RequestResult PostFile(const char* tag);

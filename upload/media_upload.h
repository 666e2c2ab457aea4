#pragma once
// The multipart form POST of the recorded video to its presigned URL.
#include <cstddef>

#include "core/records.h"

// The most the store's answer to a form may hold: it is less than a
// kilobyte, and anything near this is no answer of the store's.
constexpr std::size_t kStoreAnswerLimit = 1024u * 1024u;

// `run` is the caller's own copy of the event node (the upload run's): its
// targets are the ones posted to.
RequestResult MediaUpload(const EventRecord& run);
// Posts the form to the run's upload URL, with its targets' values and its
// video file.
RequestResult PostFile(const char* tag, const EventRecord& run);

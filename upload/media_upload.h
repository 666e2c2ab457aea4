#pragma once
// The multipart form POST of the recorded video to its presigned URL.
#include <curl/curl.h>

#include <cstddef>

#include "core/clip_identity.h"
#include "core/records.h"
#include "transport/socket_options.h"
#include "upload/video_file.h"

// The most the store's answer to a form may hold: it is less than a
// kilobyte, and anything near this is no answer of the store's.
constexpr std::size_t kStoreAnswerLimit = 1024u * 1024u;

// `run` is the caller's own copy of the event node (the upload run's): its
// targets are the ones posted to. With `expected` known, the file opened must
// be that one (a queued clip's first attempt found it so), and stay it to its
// last byte.
RequestResult MediaUpload(const EventRecord& run, const ClipIdentity* expected = nullptr);
// Posts the form to the run's upload URL, with its targets' values and its
// video file.
RequestResult PostFile(const char* tag, const EventRecord& run,
                       const ClipIdentity* expected = nullptr);

// The clip `name` below the card's folder, opened as the upload opens it (no
// link on the way) and closed again: its identity when kOpened.
VideoOpen FindClip(const char* name, ClipIdentity* identity);

// What the upload's sockets are given: the limit on unacknowledged data
// beyond the stall rule's (upload_progress.h), and small segments while the
// link is suspected of dropping full-size ones.
SocketPlan MediaUploadSocketPlan(curl_off_t rate_cap);

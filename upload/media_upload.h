#pragma once
// The multipart form POST of the recorded video to its presigned URL.
#include <cstddef>

#include "core/shared_state.h"

// The most the store's answer to a form may hold: it is less than a
// kilobyte, and anything near this is no answer of the store's.
constexpr std::size_t kStoreAnswerLimit = 1024u * 1024u;

// The fields the form needs, copied from the run's record. Each copy is as
// wide as the record's field, so nothing is cut on the way.
struct UploadTarget {
  decltype(NodeRecord::video_url) video_url;
  decltype(NodeRecord::video_key) video_key;
  decltype(NodeRecord::bucket) bucket;
  decltype(NodeRecord::amz_algorithm) amz_algorithm;
  decltype(NodeRecord::amz_credential) amz_credential;
  decltype(NodeRecord::amz_date) amz_date;
  decltype(NodeRecord::policy) policy;
  decltype(NodeRecord::amz_signature) amz_signature;
  decltype(NodeRecord::video_name) video_name;
  ExtraFormFields extra_form_fields;
};

UploadTarget UploadTargetOf(const NodeRecord& run);

// `run` is the caller's own copy of the event node (the upload run's): its
// targets are the ones posted to.
RequestResult MediaUpload(const NodeRecord& run);
// Posts the form to `target`'s URL, with its values and its video file.
RequestResult PostFile(const char* tag, const UploadTarget& target);

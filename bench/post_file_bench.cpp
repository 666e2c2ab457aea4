// post-file-bench: one upload through the daemon's own PostFile, nothing else.
//
//   post-file-bench URL VIDEO_NAME KEY BUCKET ALGORITHM CREDENTIAL DATE POLICY SIGNATURE
//
// Builds the upload target as an upload-init answer and an event-node event
// would fill it, brings libcurl up the way main does, and runs the media step
// once. The file
// is read from the SD card folder like every upload of the daemon. The form's
// text values come from the command line, so the benchmark hands the very same
// values to curl -F. Exit status 0 when the store took the file.
#include <curl/curl.h>

#include <cstdio>

#include "core/shared_state.h"
#include "upload/media_upload.h"

namespace {

constexpr int kArgumentCount = 10;

UploadTarget TargetOf(char** argv) {
  UploadTarget target;
  target.video_url.Set(argv[1]);
  target.video_name.Set(argv[2]);
  target.video_key.Set(argv[3]);
  target.bucket.Set(argv[4]);
  target.amz_algorithm.Set(argv[5]);
  target.amz_credential.Set(argv[6]);
  target.amz_date.Set(argv[7]);
  target.policy.Set(argv[8]);
  target.amz_signature.Set(argv[9]);
  return target;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != kArgumentCount) {
    std::fprintf(stderr,
                 "usage: post-file-bench URL VIDEO_NAME KEY BUCKET ALGORITHM CREDENTIAL DATE "
                 "POLICY SIGNATURE\n");
    return 2;
  }
  // The daemon's own buffering, so its log costs here what it costs there.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);
  curl_global_init(CURL_GLOBAL_ALL);
  RequestResult result = PostFile("test", TargetOf(argv));
  curl_global_cleanup();
  return result.status == RESULT_OK ? 0 : 1;
}

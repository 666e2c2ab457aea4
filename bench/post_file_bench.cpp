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

EventRecord RunOf(char** argv) {
  EventRecord run;
  run.targets.video_url.SetWhole(argv[1]);
  run.video_name.Set(argv[2]);
  run.targets.video_key.SetWhole(argv[3]);
  run.targets.bucket.SetWhole(argv[4]);
  run.targets.amz_algorithm.SetWhole(argv[5]);
  run.targets.amz_credential.SetWhole(argv[6]);
  run.targets.amz_date.SetWhole(argv[7]);
  run.targets.policy.SetWhole(argv[8]);
  run.targets.amz_signature.SetWhole(argv[9]);
  return run;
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
  RequestResult result = PostFile("test", RunOf(argv));
  curl_global_cleanup();
  return result.status == RESULT_OK ? 0 : 1;
}

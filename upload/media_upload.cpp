#include "upload/media_upload.h"

#include <curl/curl.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/log_text.h"
#include "core/shared_state.h"
#include "core/upload_target_table.h"
#include "transport/curl_handles.h"
#include "transport/send_rate.h"
#include "transport/socket_options.h"
#include "transport/tls_verification.h"
#include "transport/transfer_error.h"
#include "transport/transfer_options.h"
#include "upload/announced_size.h"
#include "upload/attempt_lines.h"
#include "upload/small_segments.h"
#include "upload/transfer_watch.h"
#include "upload/upload_progress.h"
#include "upload/video_file.h"

namespace {

// Where the RTOS records its video files.
constexpr char kVideoDirectory[] = "/tmp/SD0/";

// Larger upload reads mean fewer file reads, TLS writes and progress calls
// per megabyte than libcurl's 64 KiB default; 512 KiB stays a modest share of
// the camera's memory. Tune against the upload benchmark.
[[maybe_unused]] constexpr long kUploadBufferBytes = 512L * 1024L;  // unused below 7.62.0

// Room for the directory and every name that `video_name` can hold, so no
// name is ever cut into the path of a different file.
using VideoPath = TextField<sizeof(kVideoDirectory) - 1 + decltype(NodeRecord::video_name)::kWidth>;

}  // namespace

namespace {

// A ".." component would climb out of the SD card directory; an empty name
// names no file at all.
bool IsSafeVideoName(std::string_view name) {
  if (name.empty()) return false;
  while (true) {
    std::size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

bool SetTransferOptions(CURL* curl, const char* url, ResponseBuffer* buffer, curl_off_t* rate_cap) {
  // Peer and host verification, and the same authorities as the JSON
  // requests: the store is one of our servers.
  if (!ApplyTransferOptions(curl, url, buffer)) return false;
  *rate_cap = ApplyUploadRateCap(curl);
  // Before 7.62.0 the upload buffer has a fixed size of 16 KiB: slower, just
  // as correct, and as small as a cap needs.
#if LIBCURL_VERSION_NUM >= 0x073e00
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE,
                   *rate_cap > 0 ? kCappedUploadPieceBytes : kUploadBufferBytes);
#endif
  return true;
}

// The text goes with its length: every stored value is known to hold no NUL.
bool AddTextPart(curl_mime* form, const char* name, std::string_view text) {
  curl_mimepart* part = curl_mime_addpart(form);
  return part != nullptr && curl_mime_name(part, name) == CURLE_OK &&
         curl_mime_data(part, text.data(), text.size()) == CURLE_OK;
}

// The file part's name as the store sees it: the last component of the path.
const char* FilePartName(const VideoPath& path) {
  const char* slash = std::strrchr(path.c_str(), '/');
  return slash != nullptr ? slash + 1 : path.c_str();
}

// The storage service checks the fields against the signed policy; the file
// must come last, after every field it is judged by. The fields beyond the
// fixed seven (a session token, a content type...) follow them in the order
// the service gave. The file is streamed from disk through our own reader
// (video_file.h), with the size it had when opened.
// Null when the form cannot be made whole: an incomplete form is never sent.
CurlMimePtr BuildForm(CURL* curl, const UploadTargets& targets, const VideoPath& path,
                      VideoFile* video) {
  CurlMimePtr form(curl_mime_init(curl), &curl_mime_free);
  if (!form) return form;
  bool whole = true;
  for (const UploadTargetMember& member : kUploadTargetMembers) {
    if (whole && member.form_part != nullptr) {
      whole = AddTextPart(form.get(), member.form_part, member.stored(targets));
    }
  }
  for (const FormField& field : targets.extra_form_fields) {
    if (whole) whole = AddTextPart(form.get(), field.name.c_str(), field.value.view());
  }
  curl_mimepart* file = whole ? curl_mime_addpart(form.get()) : nullptr;
  whole = file != nullptr && curl_mime_name(file, "file") == CURLE_OK &&
          curl_mime_filename(file, FilePartName(path)) == CURLE_OK &&
          curl_mime_type(file, FilePartContentType(FilePartName(path))) == CURLE_OK &&
          curl_mime_data_cb(file, video->size, ReadVideoFile, SeekVideoFile, nullptr, video) ==
              CURLE_OK;
  if (!whole) form.reset();
  return form;
}

void PrintTransferStatistics(CURL* curl) {
  // The integer speed is the figure libcurl keeps; the floating-point query
  // only converts it, and is deprecated. Printed as the integer it is: the
  // same digits as "%.0f" of it, without the 32-bit target's software
  // conversion of a 64-bit integer to double.
  curl_off_t speed = 0;
  if (curl_easy_getinfo(curl, CURLINFO_SPEED_UPLOAD_T, &speed) == CURLE_OK) {
    printf("Upload speed %" PRId64 " bytes/sec\n", static_cast<int64_t>(speed));
  }
  // Before 7.61.0 the time comes only in floating-point seconds; rounded to
  // microseconds it prints the same.
  curl_off_t total_us = 0;
#if LIBCURL_VERSION_NUM >= 0x073d00
  CURLcode time_code = curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total_us);
#else
  double total_seconds = 0;
  CURLcode time_code = curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &total_seconds);
  total_us = static_cast<curl_off_t>(total_seconds * 1e6 + 0.5);
#endif
  if (time_code == CURLE_OK && total_us >= 1) {
    uint64_t micros = static_cast<uint64_t>(total_us);
    printf("Total download time: %" PRIu64 ".%06" PRIu64 " sec.\n", micros / 1000000,
           micros % 1000000);
  }
}

// The form went out whole: a store that answers before it has read the body
// (before "100 Continue", or halfway) has stored nothing of this file.
bool FormSentWhole(CURL* curl, curl_off_t* sent, curl_off_t* announced) {
  return curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, sent) == CURLE_OK &&
         curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_UPLOAD_T, announced) == CURLE_OK &&
         *announced > 0 && *sent == *announced;
}

// The HTTP code judges a form upload once the whole form is out: 204 is the
// storage service's usual answer, 200 the one it gives when asked for a
// status page.
// The form counts as stored only when the answer came after the peer had
// acknowledged all of it: libcurl's count says what the socket took, and a
// store that answers after reading part of the form and closes has the rest
// still in our send queue.
RequestResult JudgeAnswer(CURL* curl, const ResponseBuffer& buffer, const AnswerWatch& watch) {
  RequestResult result;
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  result.http_code = static_cast<int32_t>(code);
  curl_off_t sent = 0;
  curl_off_t announced = 0;
  const bool accepted = code == 200 || code == 204;
  const bool whole = FormSentWhole(curl, &sent, &announced);
  const bool acknowledged = watch.unacknowledged <= 0;
  if (accepted && whole && acknowledged) {
    printf("Succeeded\n");
    result.status = RESULT_OK;
  } else {
    // A refusal needs no such line: it may well come before the body.
    if (accepted && !whole) {
      printf("answer before the whole form was sent: %" PRId64 " of %" PRId64 " bytes\n",
             static_cast<int64_t>(sent), static_cast<int64_t>(announced));
    } else if (accepted) {
      printf("answer before the store acknowledged the whole form: %ld bytes unacknowledged\n",
             watch.unacknowledged);
    }
    printf("Failed: %d\n", result.http_code);
    result.status = RESULT_FAILED;
  }
  printf("len:%d, %s\n", static_cast<int>(buffer.length), LogText(buffer.data).c_str());
  return result;
}

RequestResult Failed() {
  RequestResult result;
  result.http_code = 0;
  result.status = RESULT_FAILED;
  return result;
}

RequestResult Transfer(const EventRecord& run, const VideoPath& path,
                       const ClipIdentity* expected) {
  // Declared before the handle and the form, so that they outlive both: the
  // handle refers to the buffer and the progress, the form to the file.
  ResponseBufferOwner answer(kStoreAnswerLimit);
  UploadProgressState progress;  // fresh per call: a new upload starts with nothing printed
  VideoFile video;
  CurlMimePtr form(nullptr, &curl_mime_free);
  CurlPtr curl = MakeCurl();
  if (!curl) {
    printf("Unable to initialize cURL interface\n");
    return Failed();
  }
  curl_off_t rate_cap = 0;
  if (!SetTransferOptions(curl.get(), run.targets.video_url.c_str(), &answer.buffer, &rate_cap)) {
    return Failed();
  }
  const SocketPlan plan = MediaUploadSocketPlan(rate_cap);
  ApplySocketOptions(curl.get(), &plan);
  if (plan.small_segments) {
    printf("upload in TCP segments of %d bytes: an attempt on this link stalled\n",
           kSmallSegmentBytes);
    // A connection of the JSON requests to the same host has full-size ones.
    curl_easy_setopt(curl.get(), CURLOPT_FRESH_CONNECT, 1L);
  }
  TransferError error;
  ApplyErrorBuffer(curl.get(), &error);
  AnswerWatch watch{curl.get(), -1};
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, WatchAnswerHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &watch);
  progress.rate_cap = rate_cap;
  TransferSocketWatch socket_watch{curl.get(), plan.unacknowledged_limit_ms};
  progress.unacknowledged = UnacknowledgedOf;
  progress.probe_context = &socket_watch;
  // A file that cannot be opened (or is no regular file, or is reached
  // through a symbolic link) has no size to announce; it fails with the code
  // libcurl gives an unreadable file part, before any byte is sent.
  const VideoOpen opened = OpenVideoFile(kVideoDirectory, run.video_name.c_str(), &video);
  if (opened != VideoOpen::kOpened) {
    if (opened == VideoOpen::kRefusedPath)
      printf("refused link in path :%s\n", LogText(path.c_str()).c_str());
    printf("server error:%d\n", static_cast<int>(CURLE_READ_ERROR));
    return Failed();
  }
  const ClipPlace place{kVideoDirectory, run.video_name.c_str(), path.c_str()};
  if (!AwaitAnnouncedSize(place, run.video_size.c_str(), ClipSizeWaitMs(), &video)) return Failed();
  if (expected != nullptr && expected->known && IdentityOf(video) != *expected) {
    printf("video changed since its first attempt :%s\n", LogText(path.c_str()).c_str());
    printf("server error:%d\n", static_cast<int>(CURLE_READ_ERROR));
    return Failed();
  }
  form = BuildForm(curl.get(), run.targets, path, &video);
  if (!form) return Failed();

  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, UploadProgress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &progress);
  // No overall time limit: a large file on a slow link may take long, and a
  // stalled one, or one whose answer never comes, is ended by the progress
  // callback instead.

  CURLcode code = curl_easy_perform(curl.get());
  RestoreRequestLimit(curl.get());
  if (code != CURLE_OK) {
    ReportRefusedScheme(code, run.targets.video_url.c_str());
    ReportTransferFailure(code, error);
    ReportEnd(progress);
    ReportReadFailure(video, path.c_str());
    NoteQuietFailure(progress, video);
    if (video.changed)
      printf("video changed while it was sent :%s\n", LogText(path.c_str()).c_str());
    if (answer.buffer.too_large) {
      printf("answer refused: more than %zu bytes\n", answer.buffer.limit);
    }
    printf("server error:%d\n", static_cast<int>(code));
    return Failed();
  }
  PrintTransferStatistics(curl.get());
  const RequestResult judged = JudgeAnswer(curl.get(), answer.buffer, watch);
  if (judged.status == RESULT_OK) NoteUploadStored();
  return judged;
}

}  // namespace

SocketPlan MediaUploadSocketPlan(curl_off_t rate_cap) {
  SocketPlan plan;
  plan.small_segments = WantSmallSegments();
  plan.unacknowledged_limit_ms = UploadUnacknowledgedLimitMs(rate_cap);
  return plan;
}

RequestResult MediaUpload(const EventRecord& run, const ClipIdentity* expected) {
  printf("==> MediaUpload\n");
  return PostFile("test", run, expected);
}

VideoOpen FindClip(const char* name, ClipIdentity* identity) {
  if (!IsSafeVideoName(std::string_view(name))) return VideoOpen::kRefusedPath;
  VideoFile video;
  const VideoOpen opened = OpenVideoFile(kVideoDirectory, name, &video);
  if (opened == VideoOpen::kOpened) *identity = IdentityOf(video);
  return opened;
}

RequestResult PostFile(const char* tag, const EventRecord& run, const ClipIdentity* expected) {
  if (tag == nullptr) return Failed();
  printf("==> PostFile\n");

  printf("url :%s\n", LogText(run.targets.video_url.c_str()).c_str());
  printf("file name :%s\n", LogText(run.video_name.c_str()).c_str());

  if (!IsSafeVideoName(run.video_name.view())) {
    printf("refused file name :%s\n", LogText(run.video_name.c_str()).c_str());
    return Failed();
  }
  VideoPath path;
  path.Format("%s%s", kVideoDirectory, run.video_name.c_str());
  return Transfer(run, path, expected);
}

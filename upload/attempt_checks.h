#pragma once
// What a media upload attempt checks beyond libcurl's own verdict, and what
// it says when it ended: whether the store acknowledged the whole form,
// why the progress rule ended it, which card read failed, and whether the
// link seems to drop full-size packets.
#include <curl/curl.h>

#include <cstddef>

#include "upload/upload_progress.h"
#include "upload/video_file.h"

// Each header line of the answer notes how much of the form the peer has
// not acknowledged yet; the last note is the one at the final answer's end
// (after any "100 Continue"). -1: unknown.
struct AnswerWatch {
  CURL* curl = nullptr;
  long unacknowledged = -1;
};

// libcurl's header callback, with an AnswerWatch.
std::size_t WatchAnswerHeader(char* line, std::size_t size, std::size_t count, void* watch);

// The transfer whose socket the progress rule probes, and the limit on
// unacknowledged data its socket is to have. A reused connection was given
// the limit of the transfer that opened it: the first probe that finds the
// socket gives it this one.
struct TransferSocketWatch {
  CURL* curl = nullptr;
  unsigned limit_ms = 0;
  curl_socket_t limited = CURL_SOCKET_BAD;  // the socket given the limit
};

// The progress rule's probe (UnacknowledgedProbe), with a TransferSocketWatch.
long UnacknowledgedOf(void* watch);

// After the transfer: a connection kept for later requests goes back to the
// JSON requests' limit.
void RestoreRequestLimit(CURL* curl);

// One line for why the progress rule ended the transfer, none otherwise.
void ReportEnd(const UploadProgressState& progress);

// One line naming the file and the error when a read of the card failed or
// the file ended early.
void ReportReadFailure(const VideoFile& video, const char* path);

// An attempt that failed after nothing moved for a while may have met a
// link that drops full-size packets and the ICMP that would say so: the
// next attempts on the same phone link ask for small TCP segments, until an
// upload on it is stored.
void NoteQuietFailure(const UploadProgressState& progress, const VideoFile& video);
void NoteUploadStored();
bool WantSmallSegments();

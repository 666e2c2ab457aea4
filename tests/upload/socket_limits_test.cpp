// The limits the sockets really get, read back from the kernel: a media
// upload's outlasts its stall rule, so the rule (not the kernel) ends a
// store that stops reading; the JSON requests keep their own.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/phone_link.h"
#include "transport/curl_handles.h"
#include "transport/socket_options.h"
#include "upload/media_upload.h"
#include "upload/small_segments.h"
#include "upload/transfer_watch.h"
#include "upload/upload_progress.h"

namespace {

// A listener on loopback that the kernel completes connections to.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Opened {
  unsigned limit_ms = 0;
  int segment = 0;
};

// Connects through libcurl with the socket options of `plan` (null: a JSON
// request's) and reads back what the socket holds.
Opened OpenWith(const SocketPlan* plan) {
  Listener listener;
  CurlPtr curl = MakeCurl();
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  ApplySocketOptions(curl.get(), plan);
  Opened opened;
  if (curl_easy_perform(curl.get()) != CURLE_OK) return opened;
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(curl.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) return opened;
  opened.limit_ms = UnacknowledgedLimitOf(socket);
  socklen_t length = sizeof opened.segment;
  getsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &opened.segment, &length);
  return opened;
}

}  // namespace

TEST(SocketLimits, TheUploadsOutlastTheStallRuleAndTheRequestsKeepThirtySeconds) {
  ASSERT_EQ(StallLimitSeconds(0), 120);
  EXPECT_EQ(OpenWith(nullptr).limit_ms, 30000u);
  // The stall rule ends a transfer quiet for more than its limit, at the
  // next progress call, about a second later: the socket must outlast that.
  for (curl_off_t rate_cap :
       {curl_off_t{0}, curl_off_t{1}, curl_off_t{4096}, curl_off_t{1 << 20}}) {
    const SocketPlan plan = MediaUploadSocketPlan(rate_cap);
    const unsigned limit = OpenWith(&plan).limit_ms;
    EXPECT_GE(limit, static_cast<unsigned>(StallLimitSeconds(rate_cap) + 2) * 1000u)
        << "rate cap " << rate_cap;
  }
}

TEST(SocketLimits, SmallSegmentsOnlyWhenThePlanAsks) {
  SocketPlan small;
  small.small_segments = true;
  const Opened asked = OpenWith(&small);
  EXPECT_GT(asked.segment, 0);
  EXPECT_LE(asked.segment, kSmallSegmentBytes);
  EXPECT_GT(OpenWith(nullptr).segment, kSmallSegmentBytes);
}

TEST(SocketLimits, ASocketTakesAndReportsAnotherLimit) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SetUnacknowledgedLimit(fd, 150000));
  EXPECT_EQ(UnacknowledgedLimitOf(fd), 150000u);
  EXPECT_TRUE(SetUnacknowledgedLimit(fd, kUnacknowledgedLimitMs));
  EXPECT_EQ(UnacknowledgedLimitOf(fd), kUnacknowledgedLimitMs);
  close(fd);
}

// Small segments are for the attempts right after a stall on the link: an
// upload stored on it, or another link, brings back the normal size.
TEST(SmallSegments, FollowAStallOnTheLinkUntilAnUploadOnItIsStored) {
  UploadProgressState stalled;
  stalled.ended = UPLOAD_END_STALLED;
  const VideoFile whole;
  NoteQuietFailure(stalled, whole);
  EXPECT_TRUE(WantSmallSegments());
  EXPECT_TRUE(MediaUploadSocketPlan(0).small_segments);
  NoteQuietFailure(UploadProgressState{}, whole);  // a failure that was not quiet
  EXPECT_TRUE(WantSmallSegments());
  NoteUploadStored();
  EXPECT_FALSE(WantSmallSegments());

  NoteQuietFailure(stalled, whole);
  gPhoneLink.Report(gPhoneLink.State() == 1 ? 2 : 1);  // another link
  EXPECT_FALSE(WantSmallSegments());
}

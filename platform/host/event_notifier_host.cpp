// Host stand-in for the chip's event-notifier library: the same five calls,
// carried as records (event_record.h) over a Unix stream socket to whatever
// plays the RTOS on this machine (normally rtos-sim).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "amba_event_notifier.h"
#include "base/big_endian.h"
#include "base/file_descriptor.h"
#include "platform/host/event_record.h"
#include "platform/host/peer_check.h"

namespace {

constexpr const char* kDefaultSocketPath = "/tmp/eventnotifier.sock";

// A frame waits this long for an RTOS side that has stopped reading, then is
// dropped: the workers must go on serving their commands, not hang in a send.
constexpr std::chrono::seconds kSendPatience{5};

// Frames are at most 520 bytes on the wire and come about two a second; a
// reader that lets a dozen pile up has stopped reading, and a deeper queue
// (the system's default holds some 160) would only put off noticing it.
// Linux doubles the figure for its own bookkeeping.
constexpr int kSendBufferBytes = 8 * 1024;

using Clock = std::chrono::steady_clock;

// One read's worth: a 1 MiB event arrives in a few reads, a frame-sized one
// in one.
constexpr std::size_t kReadChunk = 64 * 1024;

// The connection is shared by the event thread (reading), both workers
// (sending) and the exit handler (releasing). Closing an fd while another
// thread is blocked on it would let the number be reused under that thread,
// so callers borrow the fd, release only shuts the socket down (which wakes
// every blocked reader and writer), and the last borrower closes it.
struct HostLink {
  std::mutex mutex;
  int fd = -1;
  int borrowers = 0;
  bool released = false;
};

HostLink gLink;

// Held for one whole record, so frames from the two workers never interleave.
// Taken within a deadline, so a sender behind one that waits on a stopped
// reader waits no longer than its own patience either.
std::mutex gSendMutex;

// The deadline is on the monotonic clock. std::timed_mutex would wait in
// pthread_mutex_clocklock, which ThreadSanitizer's runtime of this compiler
// does not see, so every unlock would look like one of an unlocked mutex;
// trying every millisecond costs nothing at the rate frames come.
bool LockBefore(std::mutex& mutex, Clock::time_point deadline) {
  while (!mutex.try_lock()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::atomic<AmbaEventCallback> gCallback{nullptr};

const char* SocketPath() {
  const char* path = std::getenv("QX_ENV_EVENT_SOCKET");
  return (path != nullptr && path[0] != '\0') ? path : kDefaultSocketPath;
}

// A daemon that waits for the RTOS tries to connect again and again: each
// reason is said once, when it first comes or changes, not once a second.
__attribute__((format(printf, 1, 2))) void SayConnectFailure(const char* format, ...) {
  static std::mutex said_mutex;
  static char said[512];
  char line[sizeof said];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(said_mutex);
  if (std::strcmp(said, line) == 0) return;
  std::memcpy(said, line, sizeof said);
  std::fputs(line, stderr);
}

// Connects to `path` and returns the fd, or -1 with the reason on stderr.
int ConnectToPath(const char* path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    SayConnectFailure("eventnotifier: socket path too long: %s\n", path);
    return -1;
  }
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    SayConnectFailure("eventnotifier: socket: %s\n", std::strerror(errno));
    return -1;
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    SayConnectFailure("eventnotifier: cannot connect to %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  if (!PeerIsTrusted(fd.get())) {
    SayConnectFailure("eventnotifier: peer on %s is neither our user nor root\n", path);
    return -1;
  }
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  return fd.release();
}

// Caller holds gLink.mutex.
void CloseIfReleasedAndIdle() {
  if (gLink.fd < 0 || !gLink.released || gLink.borrowers > 0) return;
  close(gLink.fd);
  gLink.fd = -1;
  gLink.released = false;
}

// Returns the connected fd for one use, or -1 when there is no live link.
int BorrowFd() {
  std::lock_guard<std::mutex> lock(gLink.mutex);
  if (gLink.fd < 0 || gLink.released) return -1;
  ++gLink.borrowers;
  return gLink.fd;
}

void ReturnFd() {
  std::lock_guard<std::mutex> lock(gLink.mutex);
  --gLink.borrowers;
  CloseIfReleasedAndIdle();
}

void DeliverRecord(const RecordDecoder& decoder) {
  AmbaEventCallback callback = gCallback.load();
  if (callback == nullptr) return;
  // The decoder keeps a NUL after the payload; the length fits: it is capped
  // at kRecordPayloadMax.
  callback(decoder.event_id, reinterpret_cast<const char*>(decoder.payload.data()),
           static_cast<int32_t>(decoder.length), 0);
}

void ReportOversized(const RecordDecoder& decoder) {
  std::fprintf(stderr,
               "eventnotifier: event 0x%08x announces %u payload bytes, over the %u-byte "
               "limit; discarded\n",
               decoder.event_id, decoder.length, kRecordPayloadMax);
}

void FeedDecoder(RecordDecoder& decoder, const unsigned char* data, std::size_t size) {
  DecodeAll(
      decoder, data, size, [&] { DeliverRecord(decoder); }, [&] { ReportOversized(decoder); });
}

ssize_t ReadSome(int fd, std::vector<unsigned char>& buffer) {
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Returns 0 at end of stream, -1 on a read error. A record cut off by the end
// of the stream is dropped with the decoder.
int DeliverEvents(int fd) {
  RecordDecoder decoder;
  std::vector<unsigned char> buffer(kReadChunk);
  for (;;) {
    ssize_t got = ReadSome(fd, buffer);
    if (got == 0) return 0;
    if (got < 0) return -1;
    FeedDecoder(decoder, buffer.data(), static_cast<std::size_t>(got));
  }
}

enum class Written { kWhole, kFailed, kTimedOut };

// Waits until `fd` takes more bytes or `deadline` passes; false then.
bool WaitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry = {fd, POLLOUT, 0};
    int ready = poll(&entry, 1, static_cast<int>(left.count()) + 1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the send then says what is wrong
  }
}

Written WriteAll(int fd, const std::vector<unsigned char>& bytes, Clock::time_point deadline,
                 std::size_t* sent) {
  while (*sent < bytes.size()) {
    // MSG_NOSIGNAL: a vanished peer is a -1 from Send, not a SIGPIPE that
    // would end the daemon. MSG_DONTWAIT: a full socket is waited for with
    // the deadline, never without one.
    ssize_t put = send(fd, bytes.data() + *sent, bytes.size() - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(fd, deadline)) return Written::kTimedOut;
      continue;
    }
    if (put <= 0) return Written::kFailed;
    *sent += static_cast<std::size_t>(put);
  }
  return Written::kWhole;
}

// The message id a frame starts with, for the line that reports it dropped.
uint32_t FrameId(const void* data, uint32_t length) {
  if (length < 4) return 0;
  return GetBigEndian32(static_cast<const unsigned char*>(data));
}

void ReportDropped(const void* data, uint32_t length, bool cut) {
  std::fprintf(stderr,
               "eventnotifier: the RTOS side has read nothing for %lld s; frame 0x%08x of %u "
               "bytes dropped%s\n",
               static_cast<long long>(kSendPatience.count()), FrameId(data, length), length,
               cut ? " part-way, no further frames on this link" : "");
}

// Sends one record within the patience. A record that is cut part-way would
// leave the peer reading the rest of the stream out of step, so then the
// link takes no more frames (a frame fits the socket whole, so in practice
// frames are dropped whole).
bool SendRecord(int fd, const std::vector<unsigned char>& record, const void* data,
                uint32_t length) {
  const Clock::time_point deadline = Clock::now() + kSendPatience;
  if (!LockBefore(gSendMutex, deadline)) {
    ReportDropped(data, length, false);
    return false;
  }
  std::lock_guard<std::mutex> lock(gSendMutex, std::adopt_lock);
  std::size_t sent = 0;
  switch (WriteAll(fd, record, deadline, &sent)) {
    case Written::kWhole:
      return true;
    case Written::kFailed:
      return false;
    case Written::kTimedOut:
      ReportDropped(data, length, sent > 0);
      if (sent > 0) shutdown(fd, SHUT_WR);
      return false;
  }
  return false;
}

}  // namespace

extern "C" {

int AmbaEventNotify_Init(void) {
  {
    std::lock_guard<std::mutex> lock(gLink.mutex);
    if (gLink.fd >= 0) return gLink.released ? -1 : 0;
  }
  int fd = ConnectToPath(SocketPath());
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lock(gLink.mutex);
  if (gLink.fd >= 0) {
    // Another thread connected meanwhile; keep its link.
    close(fd);
    return gLink.released ? -1 : 0;
  }
  gLink.fd = fd;
  return 0;
}

int AmbaEventNotifier_Reg_cbEvent(AmbaEventCallback callback, int /*reserved*/) {
  gCallback.store(callback);
  return 0;
}

int AmbaEventNotifier_ExecEventProcess(void) {
  int fd = BorrowFd();
  if (fd < 0) return -1;
  int result = DeliverEvents(fd);
  ReturnFd();
  return result;
}

int AmbaEventNotify_Send(uint32_t event_id, const void* data, uint32_t length) {
  // The peer would discard an over-long record anyway; don't put it on the wire.
  if (length > kRecordPayloadMax || (length > 0 && data == nullptr)) return -1;
  std::vector<unsigned char> record = EncodeRecord(event_id, data, length);
  int fd = BorrowFd();
  if (fd < 0) return -1;
  bool written = SendRecord(fd, record, data, length);
  ReturnFd();
  return written ? 0 : -1;
}

int AmbaEventNotify_Release(void) {
  std::lock_guard<std::mutex> lock(gLink.mutex);
  if (gLink.fd < 0 || gLink.released) return 0;
  gLink.released = true;
  // Wakes a reader blocked in ExecEventProcess (it sees end of stream) and a
  // sender blocked on a full socket (it fails); the last of them closes.
  shutdown(gLink.fd, SHUT_RDWR);
  CloseIfReleasedAndIdle();
  return 0;
}

}  // extern "C"

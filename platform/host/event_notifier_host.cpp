// Host stand-in for the chip's event-notifier library: the same five calls,
// carried as records (event_record.h) over a Unix stream socket to whatever
// plays the RTOS on this machine (normally rtos-sim).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "amba_event_notifier.h"
#include "event_record.h"
#include "peer_check.h"

namespace {

constexpr const char* kDefaultSocketPath = "/tmp/eventnotifier.sock";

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
std::mutex gSendMutex;

std::atomic<AmbaEventCallback> gCallback{nullptr};

const char* SocketPath() {
  const char* path = std::getenv("QX_ENV_EVENT_SOCKET");
  return (path != nullptr && path[0] != '\0') ? path : kDefaultSocketPath;
}

// Connects to `path` and returns the fd, or -1 with the reason on stderr.
int ConnectToPath(const char* path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    std::fprintf(stderr, "eventnotifier: socket path too long: %s\n", path);
    return -1;
  }
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "eventnotifier: socket: %s\n", std::strerror(errno));
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "eventnotifier: cannot connect to %s: %s\n", path, std::strerror(errno));
    close(fd);
    return -1;
  }
  if (!PeerIsTrusted(fd)) {
    std::fprintf(stderr, "eventnotifier: peer on %s is neither our user nor root\n", path);
    close(fd);
    return -1;
  }
  return fd;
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

bool WriteAll(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a vanished peer is a -1 from Send, not a SIGPIPE that
    // would end the daemon.
    ssize_t put = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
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
  bool written;
  {
    std::lock_guard<std::mutex> lock(gSendMutex);
    written = WriteAll(fd, record);
  }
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

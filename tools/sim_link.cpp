/*
 * Runs the simulator's side of a Unix stream socket, from listening to exchanging records.
 * ListenAt and then AcceptTrustedPeer yield the connection, which the caller stores in a SimLink.
 * Sending, pumping and awaiting all wait in poll and read through ReadAvailable, which feeds the
 * link's decoder; each notification frame is printed and its message id queued in `unclaimed`.
 * AwaitFrame takes ids from that queue, so a frame that came during an earlier send or pump still
 * counts. Once peer_closed is set, nothing more is read.
 */
#include "tools/sim_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/big_endian.h"
#include "base/file_descriptor.h"
#include "platform/host/peer_check.h"

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool FillAddress(const char* path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating NUL: with a 108-byte sun_path, the longest
  // accepted path has 107 characters.
  if (std::strlen(path) >= sizeof address.sun_path) {
    std::fprintf(stderr, "rtos-sim: socket path too long: %s\n", path);
    return false;
  }
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  return true;
}

// A socket left by an earlier run would make bind fail; anything else at
// that path is somebody's file and stays.
bool RemoveStaleSocket(const char* path) {
  // lstat judges a symbolic link itself and not its target, so a link that points to a socket is
  // refused below and stays.
  struct stat status = {};
  if (lstat(path, &status) != 0) {
    if (errno == ENOENT) return true;
    std::fprintf(stderr, "rtos-sim: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  if (!S_ISSOCK(status.st_mode)) {
    std::fprintf(stderr, "rtos-sim: %s exists and is not a socket\n", path);
    return false;
  }
  if (unlink(path) != 0) {
    std::fprintf(stderr, "rtos-sim: cannot remove %s: %s\n", path, std::strerror(errno));
    return false;
  }
  return true;
}

// One frame, one line: control bytes (a line feed in a server's answer that
// ended up in a status text) are shown as \xHH so they cannot split it.
void PrintFrame(SimLink& link, const unsigned char* frame, uint32_t length) {
  uint32_t message_id = GetBigEndian32(frame);
  char head[16];
  std::snprintf(head, sizeof head, "0x%08x ", message_id);
  std::string line = head;
  // The text starts after the four bytes of the message id; a frame of exactly four bytes prints
  // an empty text. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable.
  for (uint32_t i = 4; i < length; ++i) {
    unsigned char byte = frame[i];
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += static_cast<char>(byte);
    }
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Ids are queued once per frame, duplicates included, so two frames with the same id can satisfy
  // two expects.
  link.unclaimed.push_back(message_id);
}

void HandleRecord(SimLink& link) {
  const RecordDecoder& decoder = link.decoder;
  if (decoder.event_id != kNotifyEventId) {
    std::fprintf(stderr, "rtos-sim: record under event id 0x%08x (%u bytes) ignored\n",
                 decoder.event_id, decoder.length);
    return;
  }
  // PrintFrame reads the first four bytes unconditionally, so shorter frames must stop here.
  if (decoder.length < 4) {
    std::fprintf(stderr, "rtos-sim: frame of %u bytes has no message id\n", decoder.length);
    return;
  }
  PrintFrame(link, decoder.payload.data(), decoder.length);
}

void FeedBytes(SimLink& link, const unsigned char* data, std::size_t size) {
  // The decoder lives in the link, not in this call, because a stream read can end in the middle
  // of a record.
  DecodeAll(
      link.decoder, data, size, [&] { HandleRecord(link); },
      [&] {
        std::fprintf(stderr, "rtos-sim: record of %u bytes over the limit; discarded\n",
                     link.decoder.length);
      });
}

void NotePeerClosed(SimLink& link, const char* why) {
  link.peer_closed = true;
  std::fprintf(stderr, "rtos-sim: connection closed by the daemon (%s)%s\n", why,
               DecoderInsideRecord(link.decoder) ? ", inside a record" : "");
}

// Drains what the socket holds now (it is non-blocking).
void ReadAvailable(SimLink& link) {
  std::vector<unsigned char> buffer(kReadChunk);
  for (;;) {
    ssize_t got = read(link.fd, buffer.data(), buffer.size());
    if (got > 0) {
      FeedBytes(link, buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      NotePeerClosed(link, "end of stream");
      return;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      NotePeerClosed(link, std::strerror(errno));
      return;
    }
  }
}

int PollTimeoutMs(SimClock::time_point deadline) {
  if (deadline == SimClock::time_point::max()) return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and keep the callers
  // spinning until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SimClock::now()).count();
  if (left <= 0) return 0;
  // A capped wait merely ends early: the callers check the clock again and poll once more.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for the socket until `deadline`; returns poll's revents, 0 on timeout.
short WaitForSocket(SimLink& link, SimClock::time_point deadline, bool want_write) {
  pollfd entry = {};
  entry.fd = link.fd;
  // After the end of the stream a socket stays readable, so asking for POLLIN then would wake poll
  // at once every time.
  entry.events = static_cast<short>((link.peer_closed ? 0 : POLLIN) | (want_write ? POLLOUT : 0));
  int ready = poll(&entry, 1, PollTimeoutMs(deadline));
  // A failed poll, such as one interrupted by a signal, looks like a timeout here; the callers
  // loop and decide by their own conditions.
  return ready > 0 ? entry.revents : 0;
}

// A hangup or error counts as readable so that ReadAvailable runs, takes any bytes still waiting
// and then records the close.
bool Readable(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

bool ClaimFrame(SimLink& link, uint32_t message_id) {
  for (auto it = link.unclaimed.begin(); it != link.unclaimed.end(); ++it) {
    if (*it == message_id) {
      link.unclaimed.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

int ListenAt(const char* path) {
  sockaddr_un address;
  if (!FillAddress(path, address) || !RemoveStaleSocket(path)) return -1;
  FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    std::fprintf(stderr, "rtos-sim: socket: %s\n", std::strerror(errno));
    return -1;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), 1) != 0) {
    std::fprintf(stderr, "rtos-sim: cannot listen on %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  // Gives the descriptor up to the caller, who must close it.
  return fd.release();
}

int AcceptTrustedPeer(int listen_fd) {
  for (;;) {
    // ReadAvailable relies on the non-blocking flag: it reads until EAGAIN and would otherwise
    // hang on an empty socket. On Linux the flag is not inherited from the listening socket.
    FileDescriptor fd(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() < 0) {
      // ECONNABORTED concerns one client that left before it was accepted, so the wait goes on for
      // the next.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "rtos-sim: accept: %s\n", std::strerror(errno));
      return -1;
    }
    if (PeerIsTrusted(fd.get())) return fd.release();
    std::fprintf(stderr, "rtos-sim: turned away a peer that is neither our user nor root\n");
  }
}

bool SendEvent(SimLink& link, uint32_t event_id, const std::string& payload) {
  std::vector<unsigned char> record =
      EncodeRecord(event_id, payload.data(), static_cast<uint32_t>(payload.size()));
  std::size_t sent = 0;
  while (sent < record.size()) {
    // Waits for reading as well as writing. If the daemon were blocked writing frames while this
    // side only wrote, both buffers could fill and neither side would move.
    short ready = WaitForSocket(link, SimClock::time_point::max(), true);
    if (!link.peer_closed && Readable(ready)) ReadAvailable(link);
    // A hangup or error goes on to send, whose failure then ends the loop with a reason.
    if ((ready & (POLLOUT | POLLHUP | POLLERR)) == 0) continue;
    ssize_t put = send(link.fd, record.data() + sent, record.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (put <= 0) {
      std::fprintf(stderr, "rtos-sim: send: %s\n", std::strerror(errno));
      return false;
    }
    // send may take only part: if 60 bytes of a 100-byte record go out, the next turn sends the
    // last 40.
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

void PumpFramesUntil(SimLink& link, SimClock::time_point deadline) {
  while (SimClock::now() < deadline) {
    if (link.peer_closed) {
      // With the peer gone the step still lasts its full time; polling instead would return at
      // once with a hangup and spin.
      std::this_thread::sleep_until(deadline);
      return;
    }
    if (Readable(WaitForSocket(link, deadline, false))) ReadAvailable(link);
  }
}

bool AwaitFrame(SimLink& link, uint32_t message_id, SimClock::time_point deadline) {
  for (;;) {
    // The queue is searched before the clock is checked, so a frame already queued satisfies even
    // a timeout of 0, and one read in the last turn is not lost to the deadline.
    if (ClaimFrame(link, message_id)) return true;
    if (link.peer_closed || SimClock::now() >= deadline) return false;
    if (Readable(WaitForSocket(link, deadline, false))) ReadAvailable(link);
  }
}

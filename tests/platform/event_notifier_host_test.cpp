// The host event-notifier library over a real Unix socket: the test plays
// the RTOS end of the link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "amba_event_notifier.h"
#include "platform/host/event_record.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Delivered {
  uint32_t id;
  std::string payload;
  int32_t length;
  uint32_t reserved;
  bool terminated;
};

// Written only on the thread that runs ExecEventProcess.
std::vector<Delivered> gDelivered;
std::promise<void>* gFirstEvent = nullptr;

void RecordingCallback(uint32_t id, const char* payload, int32_t length, uint32_t reserved) {
  gDelivered.push_back({id, std::string(payload, static_cast<std::size_t>(length)), length,
                        reserved, payload[length] == '\0'});
  if (gFirstEvent != nullptr) {
    gFirstEvent->set_value();
    gFirstEvent = nullptr;
  }
}

Bytes Record(uint32_t id, const std::string& payload) {
  return EncodeRecord(id, payload.data(), static_cast<uint32_t>(payload.size()));
}

void WriteAll(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t put = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(put, 0) << std::strerror(errno);
    sent += static_cast<std::size_t>(put);
  }
}

class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/platform-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/event.sock";
    setenv("QX_ENV_EVENT_SOCKET", path_.c_str(), 1);
    gDelivered.clear();
    AmbaEventNotifier_Reg_cbEvent(RecordingCallback, 0);
  }

  void TearDown() override {
    AmbaEventNotify_Release();
    if (peer_ >= 0) close(peer_);
    if (listener_ >= 0) close(listener_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  int BindSocketFile() {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Listens, lets the library connect and takes the connection as the peer.
  void Connect() {
    listener_ = BindSocketFile();
    ASSERT_EQ(listen(listener_, 4), 0);
    ASSERT_EQ(AmbaEventNotify_Init(), 0);
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
  }

  std::string dir_;
  std::string path_;
  int listener_ = -1;
  int peer_ = -1;
};

TEST_F(HostLinkTest, InitFailsWhenNothingListens) {
  // No file at all, and a socket file that nobody listens on any more.
  for (bool leave_socket_file : {false, true}) {
    if (leave_socket_file) close(BindSocketFile());
    EXPECT_EQ(AmbaEventNotify_Init(), -1) << "socket file left: " << leave_socket_file;
    EXPECT_EQ(AmbaEventNotify_Send(0x10000007, "x", 1), -1);
    EXPECT_EQ(AmbaEventNotifier_ExecEventProcess(), -1);
    EXPECT_EQ(AmbaEventNotify_Release(), 0);
    EXPECT_EQ(AmbaEventNotify_Release(), 0);
  }
}

TEST_F(HostLinkTest, DeliversWholeRecordsInOrderWithTerminatedPayloads) {
  Connect();
  const std::string json = "{\"email\":\"a@b.c\",\"serial\":\"QX1\"}";
  Bytes over_limit(kRecordHeaderSize + kRecordPayloadMax + 1, 'z');
  EncodeRecordHeader(6, kRecordPayloadMax + 1, over_limit.data());
  Bytes cut_short = Record(12, "never whole");
  cut_short.resize(cut_short.size() - 3);
  // More than a socket buffer holds, so the peer writes while the library reads.
  std::thread writer([&] {
    for (const Bytes& part :
         {Record(1, "SD0"), Record(13, ""), over_limit, Record(6, json), cut_short}) {
      WriteAll(peer_, part);
    }
    shutdown(peer_, SHUT_WR);
  });
  EXPECT_EQ(AmbaEventNotifier_ExecEventProcess(), 0);
  writer.join();

  ASSERT_EQ(gDelivered.size(), 3u);
  struct Expected {
    uint32_t id;
    std::string payload;
  };
  const Expected expected[] = {{1, "SD0"}, {13, ""}, {6, json}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gDelivered[i].id, expected[i].id);
    EXPECT_EQ(gDelivered[i].payload, expected[i].payload);
    EXPECT_EQ(gDelivered[i].length, static_cast<int32_t>(expected[i].payload.size()));
    EXPECT_EQ(gDelivered[i].reserved, 0u);
    EXPECT_TRUE(gDelivered[i].terminated) << "record " << i;
  }
}

// Each sender's records carry its id, a sequence number and a filler of its
// own letter; large records force partial writes, where interleaving would show.
constexpr int kPerSender = 40;

std::string SenderPayload(int seq, char filler) {
  std::string payload = std::to_string(seq) + ":";
  payload.append(static_cast<std::size_t>(50000 + seq * 1000), filler);
  return payload;
}

void SendAll(uint32_t id, char filler) {
  for (int seq = 0; seq < kPerSender; ++seq) {
    std::string payload = SenderPayload(seq, filler);
    EXPECT_EQ(AmbaEventNotify_Send(id, payload.data(), static_cast<uint32_t>(payload.size())), 0);
  }
}

// Reads both senders' records; returns what went wrong, or "" when every
// record came whole and in its sender's order.
std::string CheckSenderRecords(int fd) {
  RecordDecoder decoder;
  int next_seq[2] = {0, 0};
  std::vector<unsigned char> buffer(8192);
  while (next_seq[0] + next_seq[1] < 2 * kPerSender) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got <= 0) return "link ended early";
    const unsigned char* data = buffer.data();
    std::size_t size = static_cast<std::size_t>(got);
    while (size > 0) {
      DecodeStep step = DecodeSome(decoder, data, size);
      data += step.consumed;
      size -= step.consumed;
      if (step.event != DecodeEvent::kRecord) continue;
      int sender = decoder.event_id == 0x10000007 ? 0 : 1;
      std::string payload(decoder.payload.begin(), decoder.payload.end() - 1);
      if (payload != SenderPayload(next_seq[sender], sender == 0 ? 'A' : 'B')) {
        return "record " + std::to_string(next_seq[sender]) + " of sender " +
               std::to_string(sender) + " torn or out of order";
      }
      ++next_seq[sender];
    }
  }
  return "";
}

TEST_F(HostLinkTest, SendsFromTwoThreadsNeverInterleave) {
  Connect();
  std::thread a(SendAll, 0x10000007, 'A');
  std::thread b(SendAll, 0x10000008, 'B');
  std::string fault = CheckSenderRecords(peer_);
  shutdown(peer_, SHUT_RDWR);  // on a fault, frees senders blocked on a full socket
  a.join();
  b.join();
  EXPECT_EQ(fault, "");
}

TEST_F(HostLinkTest, SendFailsWhenThePeerHasGone) {
  Connect();
  close(peer_);
  peer_ = -1;
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  EXPECT_EQ(AmbaEventNotify_Send(0x10000007, "\x10\x00\x00\x01", 4), -1);
}

// The exit handler releases the library while the event thread is blocked
// reading: the reader must come back, and the peer must see the link close.
TEST_F(HostLinkTest, ReleaseEndsBlockedEventProcessingAndIsSafeTwice) {
  Connect();
  std::promise<void> first_event;
  std::future<void> event_seen = first_event.get_future();
  gFirstEvent = &first_event;
  std::future<int> processing = std::async(std::launch::async, AmbaEventNotifier_ExecEventProcess);
  WriteAll(peer_, Record(8, "{\"connection\":2}"));
  event_seen.wait();  // the reader is inside its loop now

  EXPECT_EQ(AmbaEventNotify_Release(), 0);
  EXPECT_EQ(processing.get(), 0);
  unsigned char byte;
  EXPECT_EQ(read(peer_, &byte, 1), 0);
  EXPECT_EQ(AmbaEventNotify_Release(), 0);
  EXPECT_EQ(AmbaEventNotify_Send(0x10000007, "\x10\x00\x00\x01", 4), -1);
}

}  // namespace

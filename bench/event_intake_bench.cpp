// event-intake-bench: how many event-node events per second the daemon's
// intake takes, from the socket through the host event-notifier layer into
// cbEvent, with the daemon's own log buffering.
//
//   event-intake-bench COUNT SOCKET_PATH [PAYLOAD_FILE]
//
// A feeder thread plays the RTOS: it listens on SOCKET_PATH, takes the one
// connection, writes COUNT event 12 records and closes. The main thread is the
// daemon's event thread: init, register cbEvent, run event processing until
// the stream ends. Standard output carries the daemon's event log (send it to
// a file); the figure goes to standard error as one line:
//   events=<count> seconds=<wall> events_per_second=<rate>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "amba_event_notifier.h"
#include "platform/host/event_record.h"
#include "rtos/event_intake.h"

namespace {

// An event node as the RTOS sends it before an upload: every member that the
// intake stores, with values of ordinary length.
constexpr char kDefaultPayload[] =
    R"({"trip":{"num":"3","id":"trip-20240512-0815-4711"},)"
    R"("node":{"status":"active","id":"17","type":"Event"},)"
    R"("video":{"name":"EVT_20240512_081533_0017.mp4","size":"52428800"},)"
    R"("time":{"incident_time":"2024-05-12T08:15:33Z","daylight":"1","offset":"+02"},)"
    R"("sensor":{"lat":"52.520008","lon":"13.404954","alt":"34.5","speed":"48",)"
    R"("speed_unit":"kmh","speed_mph":"29","dir":"271"},)"
    R"("gyro":{"x":"0.012","y":"-0.981","z":"0.044"}})";

// Records are written in batches of this many, so the feeder's own cost stays
// far below the reader's.
constexpr std::size_t kBatchRecords = 256;

int Listen(const char* path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  unlink(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

void Feed(int listen_fd, const std::string& payload, long count) {
  int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return;
  std::vector<unsigned char> one =
      EncodeRecord(EVENTNOTIFIER_RTOSEVENT_EVENT_NODE_DATA, payload.data(),
                   static_cast<uint32_t>(payload.size()));
  std::vector<unsigned char> batch;
  for (std::size_t i = 0; i < kBatchRecords; ++i) batch.insert(batch.end(), one.begin(), one.end());
  long left = count;
  while (left > 0) {
    long records =
        left < static_cast<long>(kBatchRecords) ? left : static_cast<long>(kBatchRecords);
    if (!WriteAll(fd, batch.data(), static_cast<std::size_t>(records) * one.size())) break;
    left -= records;
  }
  close(fd);
}

std::string LoadPayload(const char* path) {
  if (path == nullptr) return kDefaultPayload;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: event-intake-bench COUNT SOCKET_PATH [PAYLOAD_FILE]\n");
    return 2;
  }
  long count = std::strtol(argv[1], nullptr, 10);
  const char* socket_path = argv[2];
  std::string payload = LoadPayload(argc == 4 ? argv[3] : nullptr);
  if (count < 1 || payload.empty()) return 2;

  // What main does to the daemon's output before anything is logged.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);

  int listen_fd = Listen(socket_path);
  if (listen_fd < 0) {
    std::fprintf(stderr, "event-intake-bench: cannot listen on %s\n", socket_path);
    return 1;
  }
  setenv("QX_ENV_EVENT_SOCKET", socket_path, 1);
  std::thread feeder(Feed, listen_fd, payload, count);

  auto start = std::chrono::steady_clock::now();
  int status = AmbaEventNotify_Init();
  if (status == 0) {
    AmbaEventNotifier_Reg_cbEvent(cbEvent, 0);
    status = AmbaEventNotifier_ExecEventProcess();
  }
  std::fflush(stdout);
  // A failed init never connects: wake the feeder out of accept.
  if (status != 0) shutdown(listen_fd, SHUT_RDWR);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  feeder.join();
  AmbaEventNotify_Release();
  close(listen_fd);
  unlink(socket_path);
  if (status != 0) {
    std::fprintf(stderr, "event-intake-bench: event link failed\n");
    return 1;
  }
  std::fprintf(stderr, "events=%ld seconds=%.6f events_per_second=%.0f\n", count, seconds,
               static_cast<double>(count) / seconds);
  return 0;
}

// queue-start-bench: what a start costs on a state folder that holds far
// more entries than the queue's bound (a folder filled by hand, or by a
// release without the bound), in peak memory and time.
//
//   queue-start-bench FOLDER [ENTRIES [BYTES]]
//
// Fills FOLDER (made, mode 0700; it must not exist) with ENTRIES entries of
// BYTES bytes each (default 10000 of 64 KiB), then opens the store on it as
// a start does and prints one line:
//   entries=<n> bytes=<n> loaded=<n> open_s=<seconds> rss_growth_kib=<KiB>
// The folder is left as the start left it (the entries past the bound
// renamed aside): remove it afterwards.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "queue/entry_file.h"
#include "queue/queue_store.h"
#include "queue/upload_queue.h"

namespace {

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool WriteEntry(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: queue-start-bench FOLDER [ENTRIES [BYTES]]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const unsigned long entries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const unsigned long bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : kMaxEntryPayload;
  if (mkdir(folder.c_str(), 0700) != 0) {
    std::perror(folder.c_str());
    return 1;
  }
  std::string payload = R"({"version":1,"video_name":"rvsub/clip.mp4","padding":")";
  payload.resize(bytes > payload.size() + 2 ? bytes - 2 : payload.size(), 'x');
  payload += "\"}";
  for (unsigned long n = 1; n <= entries; ++n) {
    if (!WriteEntry(folder + "/" + EntryFileName({n, n}), payload)) {
      std::perror("entry");
      return 1;
    }
  }
  const long before = PeakRssKib();
  const auto start = std::chrono::steady_clock::now();
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 1);  // the start's own lines
  const OpenedQueue opened = OpenQueueStore(folder.c_str(), kUploadQueueBound);
  std::fflush(stdout);
  dup2(saved, 1);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("entries=%lu bytes=%zu loaded=%zu open_s=%.3f rss_growth_kib=%ld\n", entries,
              payload.size(), opened.entries.size(), took.count(), PeakRssKib() - before);
  return 0;
}

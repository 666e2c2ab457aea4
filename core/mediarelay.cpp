// The daemon's entry: brings the process up in a fixed order and waits for
// its three threads, which run until a terminating signal ends the process.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "event_intake.h"
#include "payloads.h"
#include "shared_state.h"
#include "signals.h"
#include "tls_locks.h"
#include "workers.h"

// Integrators grep their logs for this name, so it stays the bare file name.
static const char kMainModule[] = "mediarelay.cpp";

void FormatSignalLine(int signal_number, char* line, std::size_t size) {
  std::snprintf(line, size, "%s: Got signal %d, program exits!\n", kMainModule, signal_number);
}

// Runs on the signal-waiting thread, never inside an asynchronous handler.
// exit() runs the exit handlers (the event notifier's release) and flushes
// standard output; it does not wait for the other threads.
void OnSignal(int signal_number) {
  char line[128];
  FormatSignalLine(signal_number, line, sizeof line);
  std::fputs(line, stdout);
  std::exit(0);
}

// A std::string or container that cannot grow has no sensible way on: the
// daemon ends with the line its own allocations print, and its supervisor
// starts a fresh one. Without this, the library's exception would abort it.
void OnOutOfMemory() {
  std::fputs("malloc() failed\n", stderr);
  std::exit(1);
}

int main() {
  // A supervisor reading our log through a pipe must see each line as it is written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);

  std::set_new_handler(OnOutOfMemory);
  ResetNodeCounter();
  PrepareGpsEnv();
  BlockTerminatingSignals();
  TlsKeepStateAtExit();
  curl_global_init(CURL_GLOBAL_ALL);  // before any thread, as libcurl requires
  (void)TlsLocksSetup();
  if (!StartSignalWaiter(OnSignal)) {
    // Without the waiting thread the signals still print their line and end
    // the process with status 0, from an asynchronous handler.
    std::fputs("Couldn't run the signal thread\n", stderr);
    HandleSignalsInPlace(FormatSignalLine);
  }

  void* (*const entries[3])(void*) = {MessageWorker, UploadWorker, EventLoopThread};
  bool started[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    int error = pthread_create(&gThreads[i], nullptr, entries[i],
                               const_cast<char*>(gThreadLabels[i]));
    started[i] = error == 0;
    if (started[i]) {
      std::fprintf(stderr, "Thread %d, gets %s\n", i + 1, gThreadLabels[i]);
    } else {
      std::fprintf(stderr, "Couldn't run thread number %d, errno %d\n", i + 1, error);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!started[i]) continue;
    pthread_join(gThreads[i], nullptr);
    std::fprintf(stderr, "Thread %d terminated\n", i);
  }
  (void)TlsLocksCleanup();
  curl_global_cleanup();
  return 0;
}

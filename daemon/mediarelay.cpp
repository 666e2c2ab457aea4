// The daemon's entry: brings the process up in a fixed order and waits for
// its three threads, which run until a terminating signal ends the process.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cloud/builders.h"
#include "core/heartbeat.h"
#include "core/service_notify.h"
#include "core/shared_state.h"
#include "core/signals.h"
#include "core/threads.h"
#include "core/tls_locks.h"
#include "rtos/event_intake.h"
#include "rtos/payloads.h"
#include "transport/connection_share.h"
#include "workers/message_worker.h"
#include "workers/queue_keeping.h"
#include "workers/upload_worker.h"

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

static const char kUsage[] =
    "Usage: mediarelay [--version | --help]\n"
    "\n"
    "Without arguments, runs the camera's cloud link: takes the RTOS's events over\n"
    "the event link, runs the cloud operations and video uploads, reports each\n"
    "outcome to the RTOS, and runs until SIGTERM, SIGHUP, SIGUSR1, SIGQUIT or SIGINT.\n"
    "\n"
    "Settings come from the environment (the package sets them in\n"
    "/etc/default/mediarelay):\n"
    "  QX_ENV_VIDEO_UPLOD_RETRY_TIME  pause before an upload retry, seconds (30)\n"
    "  QX_ENV_CA_BUNDLE               trusted authorities, PEM file (system store)\n"
    "  QX_ENV_EVENT_SOCKET            host build: the event link's socket\n"
    "                                 (/tmp/eventnotifier.sock)\n"
    "  QX_ENV_STATE_DIR               folder that keeps the upload queue (memory)\n"
    "  QX_ENV_UPLOAD_MAX_RATE         cap on the video upload, bytes per second\n"
    "                                 (0: no cap)\n"
    "  QX_ENV_CLIP_SIZE_WAIT          wait for a clip shorter than announced,\n"
    "                                 seconds (10)\n"
    "  https_proxy, all_proxy, no_proxy   the proxy for the cloud and the uploads\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

// The daemon itself reads no arguments; these two answer an integrator's
// questions and exit, anything else is a mistake worth a non-zero status.
static int AnswerArguments(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("mediarelay %s\n", MEDIARELAY_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}

// The clips not yet stored are kept in QX_ENV_STATE_DIR; unset, in memory.
static void OpenKeptUploadQueue() {
  char folder[4096];
  const EnvValue read = ReadEnvironment("QX_ENV_STATE_DIR", folder, sizeof folder);
  if (read == EnvValue::kTooLong) {
    std::printf("State folder QX_ENV_STATE_DIR is longer than %zu bytes; refused\n",
                sizeof folder - 1);
  }
  OpenKeptQueue(read == EnvValue::kSet ? folder : nullptr, &gUploadQueue);
}

int main(int argc, char** argv) {
  if (argc > 1) return AnswerArguments(argc, argv);
  // A supervisor reading our log through a pipe must see each line as it is written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);

  std::set_new_handler(OnOutOfMemory);
  PrepareGpsEnv();
  BlockTerminatingSignals();
  TlsKeepStateAtExit();
  curl_global_init(CURL_GLOBAL_ALL);  // before any thread, as libcurl requires
  StartConnectionShare();
  (void)TlsLocksSetup();
  ServiceNotifySetup();
  if (!StartSignalWaiter(OnSignal)) {
    // Without the waiting thread the signals still print their line and end
    // the process with status 0, from an asynchronous handler.
    std::fputs("Couldn't run the signal thread\n", stderr);
    HandleSignalsInPlace(FormatSignalLine);
  }

  OpenKeptUploadQueue();
  SetLoginReporter(ReportLogin);

  void* (*const entries[3])(void*) = {MessageWorker, UploadWorker, EventLoopThread};
  const ThreadSetup* const setups[3] = {&kMessageWorkerThread, &kUploadWorkerThread, &kEventThread};
  // The labels are what each thread was started for, in the start order.
  static const char* const kThreadLabels[3] = {"node id", "event id", "message"};
  pthread_t threads[3];
  bool started[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    int error =
        StartThread(*setups[i], entries[i], const_cast<char*>(kThreadLabels[i]), &threads[i]);
    started[i] = error == 0;
    if (started[i]) {
      std::fprintf(stderr, "Thread %d, gets %s\n", i + 1, kThreadLabels[i]);
    } else {
      std::fprintf(stderr, "Couldn't run thread number %d, errno %d\n", i + 1, error);
    }
  }
  (void)ServiceNotify("READY=1\nSTATUS=running");
  if (!StartWatchdogPings()) std::fputs("Couldn't run the watchdog thread\n", stderr);
  for (int i = 0; i < 3; ++i) {
    if (!started[i]) continue;
    pthread_join(threads[i], nullptr);
    std::fprintf(stderr, "Thread %d terminated\n", i);
  }
  (void)TlsLocksCleanup();
  curl_global_cleanup();
  return 0;
}

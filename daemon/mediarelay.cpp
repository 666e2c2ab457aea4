// The daemon's entry: brings the process up in a fixed order, starts its
// three threads and then supervises them: it waits for the signals, pings
// the service manager's watchdog while every thread is alive, and ends the
// process on a terminating signal.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cloud/builders.h"
#include "core/clock.h"
#include "core/heartbeat.h"
#include "core/phone_link.h"
#include "core/service_notify.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/signals.h"
#include "core/threads.h"
#include "core/tls_locks.h"
#include "daemon/check.h"
#include "daemon/queue_view.h"
#include "daemon/retry_now.h"
#include "queue/queue_keeping.h"
#include "rtos/event_intake.h"
#include "rtos/payloads.h"
#include "transport/connection_share.h"
#include "workers/message_worker.h"
#include "workers/upload_worker.h"

// Integrators grep their logs for this name, so it stays the bare file name.
static const char kMainModule[] = "mediarelay.cpp";

extern char** environ;

// A terminating signal, taken by main out of its wait (never in an
// asynchronous handler). exit() runs the exit handlers (the event notifier's
// release) and flushes standard output; it does not wait for the other
// threads.
[[noreturn]] void OnSignal(int signal_number) {
  std::printf("%s: Got signal %d, program exits!\n", kMainModule, signal_number);
  std::exit(0);
}

// A service manager that restarts the daemon when it exits is told by this
// status that the daemon cannot work (sysexits' EX_UNAVAILABLE; systemd shows
// it as "69/UNAVAILABLE"), rather than left to find out by the watchdog's kill.
constexpr int kLinkEndedExitStatus = 69;

// Every clip waiting for its retry pause is due now, and the upload worker
// looks at once; a clip in its attempt keeps it.
void RetryNow() {
  gUploadQueue.MakeAllDue(MonotonicMs());
  gState.Wake(SLOT_UPLOAD).Notify();
  const bool link_down = gPhoneLink.State() == 0;
  std::printf("Signal %d: every queued clip is due now (queued: %zu)%s\n", kRetryNowSignal,
              gUploadQueue.size(), link_down ? "; they wait for the phone link" : "");
}

// After readiness main waits for the signals, with the watchdog's interval
// as its timeout when the manager asked for pings and with none otherwise,
// so that an idle daemon without a watchdog never wakes for nothing. A change
// of the event link wakes it too, so the manager's status follows the link.
[[noreturn]] void Supervise() {
  const int64_t interval = ServiceWatchdogIntervalMs();
  int64_t next_tick = MonotonicMs() + interval;
  HeartbeatThread reported = kBeatThreadCount;
  EventLinkState told = kEventLinkStarting;
  for (;;) {
    told = TellEventLinkChange(told);
    // A daemon that can no longer hear the RTOS is of no use; under a
    // manager a fresh start tries the link again. Without one nothing
    // would start it again, so it stays up as it always has.
    if (told == kEventLinkEnded && ServiceManagerListens()) {
      std::puts("The RTOS event link has ended; exiting for the service manager to start again");
      std::exit(kLinkEndedExitStatus);
    }
    const int64_t wait_ms = interval > 0 ? std::max<int64_t>(next_tick - MonotonicMs(), 0) : -1;
    const int signal_number = WaitForHandledSignal(wait_ms);
    if (IsTerminatingSignal(signal_number)) OnSignal(signal_number);
    if (signal_number == kRetryNowSignal) RetryNow();
    if (interval > 0 && MonotonicMs() >= next_tick) {
      WatchdogTick(&reported);
      next_tick = MonotonicMs() + interval;
    }
  }
}

// A std::string or container that cannot grow has no sensible way on: the
// daemon ends with the line its own allocations print, and its supervisor
// starts a fresh one. Without this, the library's exception would abort it.
void OnOutOfMemory() {
  std::fputs("malloc() failed\n", stderr);
  std::exit(1);
}

static const char kUsage[] =
    "Usage: mediarelay [--version | --help | --check]\n"
    "       mediarelay --retry-now [FOLDER]\n"
    "       mediarelay --queue [--json] [FOLDER]\n"
    "\n"
    "Without arguments, runs the camera's cloud link: takes the RTOS's events over\n"
    "the event link, runs the cloud operations and video uploads, reports each\n"
    "outcome to the RTOS, and runs until SIGTERM, SIGHUP, SIGUSR1, SIGQUIT or SIGINT.\n"
    "SIGUSR2 makes every clip that waits for its retry pause due at once.\n"
    "\n"
    "Settings come from the environment (the package sets them in\n"
    "/etc/default/mediarelay), read once at the start:\n"
    "  QX_ENV_VIDEO_UPLOD_RETRY_TIME  pause before an upload retry, seconds (30)\n"
    "  QX_ENV_CA_BUNDLE               trusted authorities, PEM file (system store)\n"
    "  QX_ENV_EVENT_SOCKET            host build: the event link's socket\n"
    "                                 (/tmp/eventnotifier.sock)\n"
    "  QX_ENV_STATE_DIR               folder that keeps the upload queue (memory)\n"
    "  QX_ENV_UPLOAD_MAX_RATE         cap on the video upload, bytes per second\n"
    "                                 (0: no cap; at least 16384)\n"
    "  QX_ENV_CLIP_SIZE_WAIT          wait for a clip shorter than announced,\n"
    "                                 seconds (10)\n"
    "  https_proxy, all_proxy, no_proxy   the proxy for the cloud and the uploads\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "  --check    check the settings, the CA bundle, the clock and the state\n"
    "             folder as a start would, print them and exit: 0 when all is\n"
    "             well, 1 otherwise; starts nothing\n"
    "  --queue [--json] [FOLDER]\n"
    "             print the clips waiting in the state folder (QX_ENV_STATE_DIR\n"
    "             when no FOLDER is named), one line each or as JSON; only reads,\n"
    "             so a running daemon is not disturbed\n"
    "  --retry-now [FOLDER]\n"
    "             send SIGUSR2 to the daemon running on the state folder\n"
    "             (QX_ENV_STATE_DIR when no FOLDER is named); exits 1 when none runs\n";

// The daemon itself reads no arguments; these answer an integrator's
// questions or nudge a running daemon and exit, anything else is a mistake
// worth a non-zero status.
static int AnswerArguments(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("mediarelay %s\n", MEDIARELAY_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return RunCheck();
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--retry-now") == 0) {
    return SendRetryNow(argc == 3 ? argv[2] : nullptr);
  }
  if (argc >= 2 && argc <= 4 && std::strcmp(argv[1], "--queue") == 0) {
    const bool json = argc >= 3 && std::strcmp(argv[2], "--json") == 0;
    const int folder_at = json ? 3 : 2;
    if (argc <= folder_at + 1) return ShowQueue(argc > folder_at ? argv[folder_at] : nullptr, json);
  }
  std::fputs(kUsage, stderr);
  return 2;
}

// The settings are read once, here, with a line for each value refused or
// held and for each name of ours misspelt; the clips not yet stored are kept
// in the state folder (unset, in memory). One line then shows what the
// daemon runs with, where the queue lives included.
static void ApplySettings() {
  const CheckedSettings checked = CheckSettings(environ);
  for (const std::string& line : checked.lines) std::printf("%s\n", line.c_str());
  InstallSettings(checked.settings);
  const std::string& folder = checked.settings.state_dir;
  const std::string where = OpenKeptQueue(folder.empty() ? nullptr : folder.c_str(), &gUploadQueue);
  std::printf("%s\n", SettingsLine(checked.settings, where).c_str());
}

int main(int argc, char** argv) {
  if (argc > 1) return AnswerArguments(argc, argv);
  // A supervisor reading our log through a pipe must see each line as it is written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);

  std::set_new_handler(OnOutOfMemory);
  PrepareGpsEnv();
  BlockHandledSignals();
  TlsKeepStateAtExit();
  curl_global_init(CURL_GLOBAL_ALL);  // before any thread, as libcurl requires
  StartConnectionShare();
  (void)TlsLocksSetup();
  ServiceNotifySetup();

  ApplySettings();
  SetLoginReporter(ReportLogin);

  void* (*const entries[3])(void*) = {MessageWorker, UploadWorker, EventLoopThread};
  const ThreadSetup* const setups[3] = {&kMessageWorkerThread, &kUploadWorkerThread, &kEventThread};
  // The labels are what each thread was started for, in the start order.
  static const char* const kThreadLabels[3] = {"node id", "event id", "message"};
  for (int i = 0; i < 3; ++i) {
    pthread_t thread;
    int error = StartThread(*setups[i], entries[i], const_cast<char*>(kThreadLabels[i]), &thread);
    if (error == 0) {
      // Nobody joins a thread: none ends but the event thread, and main
      // learns of that through the link's state.
      pthread_detach(thread);
      std::fprintf(stderr, "Thread %d, gets %s\n", i + 1, kThreadLabels[i]);
    } else {
      std::fprintf(stderr, "Couldn't run thread number %d, errno %d\n", i + 1, error);
    }
  }
  (void)ServiceNotify("READY=1\nSTATUS=running");
  Supervise();
}

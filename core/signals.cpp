#include "core/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <initializer_list>

const int kRetryNowSignal = SIGUSR2;

namespace {

constexpr int kTerminatingSignals[] = {SIGTERM, SIGHUP, SIGUSR1, SIGQUIT, SIGINT};

// Written once, before the flag says it may be read.
pthread_t gSupervisor;
std::atomic<bool> gSupervisorKnown{false};

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kTerminatingSignals) sigaddset(&set, signal_number);
  sigaddset(&set, kRetryNowSignal);
  sigaddset(&set, SupervisorWakeSignal());
  return set;
}

}  // namespace

// A real-time signal: nobody else sends it, and its default action would
// end the process, so it is blocked like the others before any thread runs.
int SupervisorWakeSignal() { return SIGRTMIN; }

void BlockHandledSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  gSupervisor = pthread_self();
  gSupervisorKnown.store(true, std::memory_order_release);
}

bool IsTerminatingSignal(int signal_number) {
  for (int terminating : kTerminatingSignals) {
    if (signal_number == terminating) return true;
  }
  return false;
}

int WaitForHandledSignal(int64_t timeout_ms) {
  const sigset_t set = HandledSignals();
  int signal_number = 0;
  if (timeout_ms < 0) {
    signal_number = sigwaitinfo(&set, nullptr);
  } else {
    const timespec timeout = {static_cast<time_t>(timeout_ms / 1000),
                              static_cast<long>(timeout_ms % 1000) * 1000000L};
    signal_number = sigtimedwait(&set, nullptr, &timeout);
  }
  // -1 is the time running out, or a signal outside the set (a debugger's
  // stop) cutting the wait short: the caller goes by its own clock.
  return signal_number > 0 ? signal_number : 0;
}

void WakeSupervisor() {
  if (!gSupervisorKnown.load(std::memory_order_acquire)) return;
  (void)pthread_kill(gSupervisor, SupervisorWakeSignal());
}

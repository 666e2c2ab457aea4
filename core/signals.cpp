#include "signals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace {

void (*gSignalHandler)(int) = nullptr;

sigset_t TerminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGTERM, SIGHUP, SIGUSR1, SIGQUIT, SIGINT}) {
    sigaddset(&set, signal_number);
  }
  return set;
}

void* WaitForSignals(void*) {
  sigset_t set = TerminatingSignals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) == 0) gSignalHandler(signal_number);
  }
  return nullptr;
}

}  // namespace

void BlockTerminatingSignals() {
  sigset_t set = TerminatingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void UnblockTerminatingSignals() {
  sigset_t set = TerminatingSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool StartSignalWaiter(void (*handler)(int)) {
  gSignalHandler = handler;
  pthread_t waiter;
  if (pthread_create(&waiter, nullptr, WaitForSignals, nullptr) != 0) return false;
  pthread_detach(waiter);
  return true;
}

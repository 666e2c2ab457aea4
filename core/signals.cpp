#include "core/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "core/threads.h"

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

// The fallback's lines, formatted before any handler can run: a handler may
// only use calls that are safe in one, so it writes a ready line and ends.
constexpr int kLineSize = 128;
char gSignalLines[NSIG][kLineSize];

void WriteLineAndExit(int signal_number) {
  const char* line = gSignalLines[signal_number];
  std::size_t left = strnlen(line, kLineSize);
  while (left > 0) {
    ssize_t put = write(STDOUT_FILENO, line, left);
    if (put <= 0) break;
    line += put;
    left -= static_cast<std::size_t>(put);
  }
  _exit(0);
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

bool StartSignalWaiter(void (*handler)(int)) {
  gSignalHandler = handler;
  pthread_t waiter;
  if (StartThread(kSignalWaiterThread, WaitForSignals, nullptr, &waiter) != 0) return false;
  pthread_detach(waiter);
  return true;
}

void HandleSignalsInPlace(void (*format_line)(int, char*, std::size_t)) {
  sigset_t set = TerminatingSignals();
  for (int signal_number : {SIGTERM, SIGHUP, SIGUSR1, SIGQUIT, SIGINT}) {
    format_line(signal_number, gSignalLines[signal_number], kLineSize);
    struct sigaction action = {};
    action.sa_handler = WriteLineAndExit;
    // One signal ends the process: no second one may interrupt the first's line.
    action.sa_mask = set;
    sigaction(signal_number, &action, nullptr);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Every thread of the daemon starts here, with a stack size of its own.
//
// C libraries disagree on a new thread's default stack: glibc takes it from
// RLIMIT_STACK (8 MiB, or 128 KiB under `ulimit -s 128`), musl gives
// 128 KiB, uClibc a build-time constant. A daemon that relies on the default
// runs on one image and overflows on the next, so each thread asks for what
// it was measured to need.
#pragma once

#include <pthread.h>

#include <cstddef>

struct ThreadSetup {
  const char* name;  // at most 15 characters: the kernel's limit for a thread name
  std::size_t stack_bytes;
};

constexpr std::size_t KiB(std::size_t n) { return n * 1024; }

// The sizes, each the larger of twice the peak that scripts/measure-stacks.sh
// found (Debug and Release, the whole end-to-end suite) and that peak plus
// 64 KiB, rounded up to 16 KiB. Twice: the device's OpenSSL, libcurl and C
// library are other builds than the ones measured and may need
// proportionally more. 64 KiB at least: code never measured here runs on
// these stacks too (the vendor's notifier on the event thread).
//
// Peaks measured (KiB, Debug / Release): message worker 20 / 20, upload
// worker 20 / 20 (most of it the TLS handshake inside OpenSSL), event link
// 9 / 9. Main, which waits for the signals, pings the watchdog and runs the
// exit handlers, has the process's stack. No function of the
// daemon's own has a frame over 16 KiB (scripts/stack-usage.sh, in CI).
inline constexpr ThreadSetup kMessageWorkerThread = {"message worker", KiB(96)};
inline constexpr ThreadSetup kUploadWorkerThread = {"upload worker", KiB(96)};
inline constexpr ThreadSetup kEventThread = {"event link", KiB(80)};
// Writes the queue's entries and looks at the card: no TLS. Its peak, 8 KiB
// (Debug, over the queue and card end-to-end files), plus the 64 KiB.
inline constexpr ThreadSetup kQueueKeeperThread = {"queue keeper", KiB(80)};
inline constexpr const ThreadSetup* kEveryThread[] = {&kMessageWorkerThread, &kUploadWorkerThread,
                                                      &kEventThread, &kQueueKeeperThread};

// The stack `setup` asks for in this build: the sanitizer runtimes work on
// the thread's own stack (a report, its symbolizer), so their builds get
// twice as much.
std::size_t StackBytesFor(const ThreadSetup& setup);

// Starts entry(arg) on a new joinable thread with setup's stack and name.
// Returns pthread_create's error number: 0 when the thread runs.
int StartThread(const ThreadSetup& setup, void* (*entry)(void*), void* arg, pthread_t* thread);

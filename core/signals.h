#pragma once
// The daemon's terminating signals are handled in one place: they are blocked
// in every thread, and one thread waits for them and runs the handler there,
// where printing and exiting are safe (neither is in a signal handler).
#include <cstddef>

// Blocks SIGTERM, SIGHUP, SIGUSR1, SIGQUIT and SIGINT in the calling thread,
// and so in every thread it starts afterwards, and ignores SIGPIPE (a peer
// that closes its socket must not end the daemon). Call before any thread.
void BlockTerminatingSignals();

// Starts the thread that waits for the blocked signals and calls `handler`
// with the signal number. A signal that arrived since the block is pending
// and is handled at once. False when the thread cannot be started.
bool StartSignalWaiter(void (*handler)(int));

// The fallback when the waiting thread cannot be started: an asynchronous
// handler for the five signals that writes the line `format_line` made for
// the signal (formatted here, ahead of time) and ends the process with status
// 0 at once, through _exit: no exit handler runs and nothing else is flushed.
// Then the signals are unblocked in the calling thread, and so in every
// thread it starts afterwards.
void HandleSignalsInPlace(void (*format_line)(int signal_number, char* line, std::size_t size));

#pragma once
// The daemon's terminating signals are handled in one place: they are blocked
// in every thread, and one thread waits for them and runs the handler there,
// where printing and exiting are safe (neither is in a signal handler).

// Blocks SIGTERM, SIGHUP, SIGUSR1, SIGQUIT and SIGINT in the calling thread,
// and so in every thread it starts afterwards, and ignores SIGPIPE (a peer
// that closes its socket must not end the daemon). Call before any thread.
void BlockTerminatingSignals();

// Undoes the block in the calling thread (threads started later inherit it).
void UnblockTerminatingSignals();

// Starts the thread that waits for the blocked signals and calls `handler`
// with the signal number. A signal that arrived since the block is pending
// and is handled at once. False when the thread cannot be started.
bool StartSignalWaiter(void (*handler)(int));

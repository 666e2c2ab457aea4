#pragma once
// The daemon's signals are handled in one place: they are blocked in every
// thread, and main waits for them between its watchdog ticks and acts on
// them there, where printing and exiting are safe (neither is in a signal
// handler).
#include <cstdint>

// Asks for the clips that wait for their retry pause to be tried at once.
extern const int kRetryNowSignal;

// Blocks the terminating signals (SIGTERM, SIGHUP, SIGUSR1, SIGQUIT,
// SIGINT), the retry-now signal and the supervisor's wake-up in the calling
// thread, and so in every thread it starts afterwards, and ignores SIGPIPE
// (a peer that closes its socket must not end the daemon). The calling
// thread becomes the one WakeSupervisor wakes. Call before any thread.
void BlockHandledSignals();

bool IsTerminatingSignal(int signal_number);

// Waits for one of the blocked signals, at most `timeout_ms` (negative: no
// bound). Returns the signal's number, the wake-up's included, or 0 when the
// wait ended without one (the time ran out, or another signal such as a
// debugger's stop cut it short). A signal that came since the block is
// pending and is returned at once.
int WaitForHandledSignal(int64_t timeout_ms);

// The wake-up's number, as WaitForHandledSignal returns it.
int SupervisorWakeSignal();

// Wakes the thread that blocked the signals out of WaitForHandledSignal
// (or makes its next wait return at once). Does nothing before the block.
void WakeSupervisor();

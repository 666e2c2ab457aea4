#pragma once
// `mediarelay --retry-now`: finds the daemon that runs on a state folder and
// sends it the retry-now signal, so that every clip waiting for its retry
// pause is tried at once (a factory or field test need not wait).
#include <sys/types.h>

#include <cstddef>

// The daemon holds an flock on this file in its state folder for as long as
// it runs; the file holds its process id in decimal and a newline.
inline constexpr char kDaemonLockName[] = "mediarelay.lock";

// The process id of the daemon that holds the lock in `folder`, or 0 with
// the reason in `why`. A file whose lock nobody holds is a stale one left
// by a daemon that ended: its number may by now be another process's.
pid_t RunningDaemonPid(const char* folder, char* why, std::size_t why_size);

// Sends the signal to the daemon of `folder` (QX_ENV_STATE_DIR when null),
// printing what was done. Returns the exit status: 0 sent, 1 not.
int SendRetryNow(const char* folder);

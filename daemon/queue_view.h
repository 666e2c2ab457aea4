#pragma once
// `mediarelay --queue [--json] [FOLDER]`: the clips waiting in a state
// folder (QX_ENV_STATE_DIR when no FOLDER is named), one line each, or one
// JSON object for scripts. It only reads: no lock is taken (a starting
// daemon must find the lock free), no file is written, moved or set aside,
// so it may run beside the daemon at any moment. Returns the exit status: 0
// shown, 1 when the folder cannot be read.
int ShowQueue(const char* folder, bool json);

#pragma once
// `mediarelay --check`: the start's checks of the settings without the
// start, for an end-of-line test or an image build: every setting as the
// daemon would read it, the CA bundle (a readable PEM file with at least
// one certificate), the clock (not before this daemon's build) and the
// state folder (usable, not locked by a running daemon). Prints one line
// each and returns the exit status: 0 when nothing is wrong, 1 otherwise.
int RunCheck();

#pragma once
// An errno value as the C library's text, for a line.
#include <string>

// strerror's text, without its shared buffer.
std::string ErrorText(int error);

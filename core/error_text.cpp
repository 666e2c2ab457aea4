#include "core/error_text.h"

#include <cstring>

namespace {

// glibc's strerror_r returns the text, the POSIX one (musl's) fills the buffer.
[[maybe_unused]] const char* PickErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* PickErrorText(const char* text, const char*) { return text; }

}  // namespace

std::string ErrorText(int error) {
  char buffer[128] = "";
  return PickErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

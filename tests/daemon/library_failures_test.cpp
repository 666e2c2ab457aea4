// The daemon's versions of the C++ library's failure reports print what the
// library's own exception would have printed through the terminate handler
// (its type as the compiler spells it and its what()) and abort. The
// expected lines are taken from the library's real exception classes where
// the test can name them, so a name or text that drifts from the library's
// fails here. The broken-lock report (std::system_error) is left out: the
// library's own comes with GoogleTest's iostreams, so this program builds
// the file without the daemon's.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

std::string Uncaught(const std::exception& error) {
  return std::string("terminate called after throwing an instance of '") + typeid(error).name() +
         "'\n  what():  " + error.what() + "\n";
}

// The death test's pattern for a text that starts the output, as it is.
std::string StartsWith(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Opaque to the optimiser, so that no call below is folded away.
volatile std::size_t gSize = 3;

struct FailureCase {
  const char* name;
  void (*enter)();
  std::string printed;
};

std::vector<FailureCase> Cases() {
  return {
      {"a text grown past its maximum",
       [] {
         std::string text;
         text.reserve(text.max_size() + gSize);
       },
       Uncaught(std::length_error("basic_string::_M_create"))},
      {"a position past a text's end (a formatted what())",
       [] { (void)std::string("abc").substr(gSize + 2); },
       Uncaught(std::out_of_range(
           "basic_string::substr: __pos (which is 5) > this->size() (which is 3)"))},
      {"an index past a vector's end", [] { (void)std::vector<int>(gSize).at(gSize); },
       Uncaught(std::out_of_range(
           "vector::_M_range_check: __n (which is 3) >= this->size() (which is 3)"))},
      {"memory that cannot be had, no new handler",
       [] {
         std::set_new_handler(nullptr);
         (void)::operator new(SIZE_MAX - gSize);
       },
       Uncaught(std::bad_alloc())},
      {"a vector too large to exist", [] { std::vector<char>(gSize).reserve(SIZE_MAX - gSize); },
       Uncaught(std::length_error("vector::reserve"))},
  };
}

TEST(LibraryFailures, PrintWhatTheUncaughtExceptionWouldAndAbort) {
  // Fork without exec: under qemu the binary cannot start itself again.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const FailureCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.enter(), testing::KilledBySignal(SIGABRT), StartsWith(c.printed));
  }
}

// With a handler set, as main sets the daemon's, a failed allocation goes to
// it, and a handler that frees nothing ends the process its own way.
TEST(LibraryFailures, FailedAllocationGoesToTheNewHandler) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        std::set_new_handler([] {
          std::fputs("out of memory\n", stderr);
          std::_Exit(3);
        });
        (void)::operator new(SIZE_MAX - gSize);
      },
      testing::ExitedWithCode(3), StartsWith("out of memory\n"));
}

}  // namespace

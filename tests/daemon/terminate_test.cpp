// The daemon's own terminate handler replaces the runtime's: each way into
// std::terminate prints its line and aborts.
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <stdexcept>

namespace {

void EscapeNoexcept(void (*thrower)()) noexcept { thrower(); }

void ThrowRuntimeError() { throw std::runtime_error("the link is gone"); }
void ThrowInt() { throw 42; }

struct TerminateCase {
  const char* name;
  void (*enter)();
  const char* printed;  // a regular expression over standard error
};

const TerminateCase kCases[] = {
    {"no exception", [] { std::terminate(); }, "^terminate called without an active exception\n$"},
    // The type as the compiler spells it: the runtime's demangler is not linked.
    {"a standard exception", [] { EscapeNoexcept(ThrowRuntimeError); },
     "^terminate called after throwing an instance of 'St13runtime_error'\n"
     "  what\\(\\):  the link is gone\n$"},
    {"anything else", [] { EscapeNoexcept(ThrowInt); },
     "^terminate called after throwing an instance of 'i'\n$"},
};

TEST(TerminateHandler, PrintsWhatEndedTheProcessAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const TerminateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.enter(), testing::KilledBySignal(SIGABRT), c.printed);
  }
}

}  // namespace

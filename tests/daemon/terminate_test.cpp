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
  // How standard error starts (the emulator of a cross build adds its own
  // line after the abort).
  const char* printed;
};

const TerminateCase kCases[] = {
    {"no exception", [] { std::terminate(); }, "^terminate called without an active exception\n"},
    // The type as the compiler spells it: the runtime's demangler is not linked.
    {"a standard exception", [] { EscapeNoexcept(ThrowRuntimeError); },
     "^terminate called after throwing an instance of 'St13runtime_error'\n"
     "  what\\(\\):  the link is gone\n"},
    {"anything else", [] { EscapeNoexcept(ThrowInt); },
     "^terminate called after throwing an instance of 'i'\n"},
};

TEST(TerminateHandler, PrintsWhatEndedTheProcessAndAborts) {
  // Fork without exec: under qemu the binary cannot start itself again, and
  // no other thread runs here yet.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const TerminateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.enter(), testing::KilledBySignal(SIGABRT), c.printed);
  }
}

}  // namespace

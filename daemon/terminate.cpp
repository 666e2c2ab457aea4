// What the daemon prints when std::terminate ends it: an exception nobody
// caught (the daemon throws none; the C++ library may, on a broken mutex or a
// text past its maximum size) or a broken noexcept promise.
//
// The C++ runtime's own handler names the exception's type in readable form,
// and for that links the runtime's demangler, about 30 KB on 32-bit ARM, into a binary that
// otherwise needs none of it. With the runtime linked statically, defining
// the runtime's handler variable here keeps the runtime's definition, and the
// demangler with it, out of the link. The type's name is printed as the
// compiler spells it (c++filt reads it), the exception's what() as it is, and
// the process aborts, so a supervisor sees the signal and a core dump shows
// where.
#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace {

std::atomic<bool> gTerminating{false};

void PrintWhat() {
  try {
    throw;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "  what():  %s\n", error.what());
  } catch (...) {
    // Anything else carries no text.
  }
}

[[noreturn]] void AbortOnTerminate() noexcept {
  // A second call (from what() itself, or from another thread at the same
  // moment) prints nothing more.
  if (gTerminating.exchange(true)) std::abort();
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    std::fputs("terminate called without an active exception\n", stderr);
  } else {
    // GCC marks the names of types local to one file with a leading '*'.
    const char* name = type->name();
    if (*name == '*') ++name;
    std::fprintf(stderr, "terminate called after throwing an instance of '%s'\n", name);
    PrintWhat();
  }
  std::abort();
}

}  // namespace

#ifdef MEDIARELAY_LINKS_STATIC_CXX_RUNTIME
// The runtime reads the handler from this variable; its own definition would
// start as the verbose handler, and std::set_terminate would bring that one
// back into the link too (it falls back to it when given none). Should a
// later runtime define the variable beside something the daemon needs, the
// link fails on the duplicate; it cannot pass unnoticed.
namespace __cxxabiv1 {
extern std::terminate_handler __terminate_handler;
std::terminate_handler __terminate_handler = AbortOnTerminate;
}  // namespace __cxxabiv1
#else
// A shared runtime keeps that variable to itself, and its verbose handler and
// demangler are loaded anyway: the handler is installed as any program does,
// before main, so that every build prints the same lines.
static const std::terminate_handler gRuntimeHandler = std::set_terminate(AbortOnTerminate);
#endif

// Where the C++ library's own failures end the daemon: a text past its
// maximum size, a position past a text's end, a broken mutex, memory that
// cannot be had without a new handler.
//
// The library reports each of these by calling one of its std::__throw_*
// functions, or by throwing std::bad_alloc from operator new. The daemon's
// frames are built without exceptions, so no such exception can be caught
// and each would end in std::terminate, which prints its type and what() and
// aborts (terminate.cpp). Linked statically, the library's own versions bring
// the exception types with their texts, constructors and tables, about 4 KB
// of the 32-bit ARM binary, only to print two lines. Defined here, they print
// the same two lines and abort the same way; the linker then takes none of
// the library's, and a library member that still brought its own would fail
// the link on the duplicate rather than pass unnoticed.
//
// The type is named as the compiler spells it, as the terminate handler
// prints it; tests/daemon/library_failures_test.cpp holds each name and text
// against the library's real exception.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

[[noreturn]] void EndAsUncaught(const char* type, const char* what) {
  std::fprintf(stderr,
               "terminate called after throwing an instance of '%s'\n"
               "  what():  %s\n",
               type, what);
  std::abort();
}

}  // namespace

namespace std {

void __throw_bad_exception() { EndAsUncaught("St13bad_exception", "std::bad_exception"); }
void __throw_bad_alloc() { EndAsUncaught("St9bad_alloc", "std::bad_alloc"); }
void __throw_bad_array_new_length() {
  EndAsUncaught("St20bad_array_new_length", "std::bad_array_new_length");
}
void __throw_bad_cast() { EndAsUncaught("St8bad_cast", "std::bad_cast"); }
void __throw_bad_typeid() { EndAsUncaught("St10bad_typeid", "std::bad_typeid"); }
void __throw_logic_error(const char* what) { EndAsUncaught("St11logic_error", what); }
void __throw_domain_error(const char* what) { EndAsUncaught("St12domain_error", what); }
void __throw_invalid_argument(const char* what) { EndAsUncaught("St16invalid_argument", what); }
void __throw_length_error(const char* what) { EndAsUncaught("St12length_error", what); }
void __throw_out_of_range(const char* what) { EndAsUncaught("St12out_of_range", what); }
void __throw_runtime_error(const char* what) { EndAsUncaught("St13runtime_error", what); }
void __throw_range_error(const char* what) { EndAsUncaught("St11range_error", what); }
void __throw_overflow_error(const char* what) { EndAsUncaught("St14overflow_error", what); }
void __throw_underflow_error(const char* what) { EndAsUncaught("St15underflow_error", what); }

// The library's formats use only %s, %zu and %%, which printf reads alike;
// the attribute says so to the compiler, as the library's declaration does.
__attribute__((format(printf, 1, 2))) void __throw_out_of_range_fmt(const char* format, ...) {
  std::fputs("terminate called after throwing an instance of 'St12out_of_range'\n  what():  ",
             stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

// A std::system_error of the generic category, whose what() is the error's
// text. A program whose library parts bring the library's own (iostreams do,
// as in GoogleTest) builds without this one.
#ifndef MEDIARELAY_KEEP_LIBRARY_SYSTEM_ERROR
void __throw_system_error(int error) { EndAsUncaught("St12system_error", std::strerror(error)); }
#endif

}  // namespace std

// The library's operator new, but for what it does when no handler is set
// (before main sets the daemon's): a malloc that fails asks the new handler
// for memory again, as often as it returns.
void* operator new(std::size_t size) {
  if (size == 0) size = 1;
  void* memory;
  while ((memory = std::malloc(size)) == nullptr) {
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) std::__throw_bad_alloc();
    handler();
  }
  return memory;
}

void* operator new[](std::size_t size) { return ::operator new(size); }

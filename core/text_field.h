#pragma once
// A fixed-width, NUL-terminated text field. The width counts the NUL, so a
// field of width 64 holds at most 63 bytes of text. Every write is bounded:
// a longer value is cut at width - 1 bytes, and nothing can write past the end.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

template <std::size_t Width>
class TextField {
  static_assert(Width >= 1, "a text field needs room for its NUL");

 public:
  static constexpr std::size_t kWidth = Width;
  static constexpr std::size_t kCapacity = Width - 1;

  const char* c_str() const { return bytes_; }
  std::size_t size() const { return strnlen(bytes_, Width); }
  bool empty() const { return bytes_[0] == '\0'; }
  std::string_view view() const { return std::string_view(bytes_, size()); }

  // Stores text (null stores the empty text); true when it fit whole.
  // memmove keeps a copy of the field onto itself harmless.
  bool Set(std::string_view text) {
    std::size_t n = text.size() < kCapacity ? text.size() : kCapacity;
    if (n > 0) std::memmove(bytes_, text.data(), n);
    bytes_[n] = '\0';
    return n == text.size();
  }
  bool Set(const char* text) { return Set(text ? std::string_view(text) : std::string_view()); }
  template <std::size_t Other>
  bool Set(const TextField<Other>& other) { return Set(other.view()); }

  // Zero-fills every byte, as the original record layout expects of a reset.
  void Clear() { std::memset(bytes_, 0, Width); }

  // printf into the field, cut at its width; true when the whole text fit.
  __attribute__((format(printf, 2, 3))) bool Format(const char* fmt, ...) {
    char scratch[Width] = {};
    va_list args;
    va_start(args, fmt);
    int wanted = std::vsnprintf(scratch, Width, fmt, args);
    va_end(args);
    if (wanted < 0) {
      bytes_[0] = '\0';
      return false;
    }
    std::memcpy(bytes_, scratch, Width);
    return static_cast<std::size_t>(wanted) <= kCapacity;
  }

  bool operator==(std::string_view text) const { return view() == text; }
  bool operator!=(std::string_view text) const { return view() != text; }

 private:
  char bytes_[Width] = {};
};

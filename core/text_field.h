#pragma once
// A fixed-width, NUL-terminated text field. The width counts the NUL, so a
// field of width 64 holds at most 63 bytes of text. Every write is bounded and
// nothing can write past the end. Set and Format cut a longer value at width - 1
// bytes, backed off to the start of a UTF-8 character so that no half
// character is left at the end; SetWhole stores a value only when it fits.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

// The work of every width, written once rather than once per width: a field's
// members pass their bytes and capacity (the width less the NUL).
namespace text_field {

// The length of `kept`, the first bytes of a longer text, without a UTF-8
// character whose tail was cut off: the last lead byte in the final four
// bytes tells how long its character is. Bytes that are no UTF-8 at all
// are kept as they are.
inline std::size_t Utf8BoundaryBefore(std::string_view kept) {
  std::size_t start = kept.size();
  while (start > 0 && kept.size() - start < 4) {
    const auto byte = static_cast<unsigned char>(kept[--start]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return start + length > kept.size() ? start : kept.size();
  }
  return kept.size();
}

inline bool Store(char* bytes, std::size_t capacity, std::string_view text) {
  std::size_t n =
      text.size() <= capacity ? text.size() : Utf8BoundaryBefore(text.substr(0, capacity));
  if (n > 0) std::memmove(bytes, text.data(), n);
  bytes[n] = '\0';
  return n == text.size();
}

inline bool StoreWhole(char* bytes, std::size_t capacity, std::string_view text) {
  if (text.size() > capacity) {
    bytes[0] = '\0';
    return false;
  }
  return Store(bytes, capacity, text);
}

// Takes what vsnprintf wrote into `scratch` (as wide as the field) for a
// text of `wanted` bytes.
inline bool KeepFormatted(char* bytes, const char* scratch, std::size_t width, int wanted) {
  if (wanted < 0) {
    bytes[0] = '\0';
    return false;
  }
  std::memcpy(bytes, scratch, width);
  if (static_cast<std::size_t>(wanted) < width) return true;
  bytes[Utf8BoundaryBefore(std::string_view(bytes, width - 1))] = '\0';
  return false;
}

}  // namespace text_field

template <std::size_t Width>
class TextField {
  static_assert(Width >= 1, "a text field needs room for its NUL");

 public:
  static constexpr std::size_t kWidth = Width;
  static constexpr std::size_t kCapacity = Width - 1;

  // Every byte zero, set by a constructor of its own rather than by a default
  // member initializer: from those, GCC builds a local record of many fields
  // (an upload target, a node record) by copying a zero image of the whole
  // record kept in the binary, 76 KB for one upload target. A memset needs no
  // image.
  TextField() { std::memset(bytes_, 0, Width); }

  const char* c_str() const { return bytes_; }
  std::size_t size() const { return strnlen(bytes_, Width); }
  bool empty() const { return bytes_[0] == '\0'; }
  std::string_view view() const { return std::string_view(bytes_, size()); }

  // Stores text (null stores the empty text), cut if need be; true when it
  // fit whole. memmove keeps a copy of the field onto itself harmless.
  bool Set(std::string_view text) { return text_field::Store(bytes_, kCapacity, text); }
  bool Set(const char* text) { return Set(text ? std::string_view(text) : std::string_view()); }
  template <std::size_t Other>
  bool Set(const TextField<Other>& other) {
    return Set(other.view());
  }

  // Stores text only when it fits whole; a longer one leaves the field empty,
  // for values that name something, where a cut one would name something else.
  bool SetWhole(std::string_view text) { return text_field::StoreWhole(bytes_, kCapacity, text); }
  bool SetWhole(const char* text) {
    return SetWhole(text ? std::string_view(text) : std::string_view());
  }

  // Zero-fills every byte, as the original record layout expects of a reset.
  void Clear() { std::memset(bytes_, 0, Width); }

  // printf into the field, cut at its width; true when the whole text fit.
  __attribute__((format(printf, 2, 3))) bool Format(const char* fmt, ...) {
    char scratch[Width] = {};
    va_list args;
    va_start(args, fmt);
    int wanted = std::vsnprintf(scratch, Width, fmt, args);
    va_end(args);
    return text_field::KeepFormatted(bytes_, scratch, Width, wanted);
  }

  bool operator==(std::string_view text) const { return view() == text; }
  bool operator!=(std::string_view text) const { return view() != text; }

 private:
  char bytes_[Width];
};

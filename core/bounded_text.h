#pragma once
// A text held on the heap, sized by what it holds, with a fixed most it may
// hold. For values that are used whole or not at all (presigned URLs, keys,
// signed policies): a value over the bound, or with a NUL inside, which a C
// string would silently cut, is not stored and leaves the text empty.
#include <cstddef>
#include <string>
#include <string_view>

template <std::size_t Capacity>
class BoundedText {
 public:
  static constexpr std::size_t kCapacity = Capacity;

  // True when `text` was stored; otherwise the text is left empty, so that
  // no earlier value is used in its place.
  bool SetWhole(std::string_view text) {
    if (!Fits(text)) {
      text_.clear();
      return false;
    }
    text_.assign(text.data(), text.size());
    return true;
  }
  void Clear() { text_.clear(); }

  static bool Fits(std::string_view text) {
    return text.size() <= Capacity && text.find('\0') == std::string_view::npos;
  }

  const char* c_str() const { return text_.c_str(); }
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  bool operator==(std::string_view text) const { return view() == text; }
  bool operator!=(std::string_view text) const { return view() != text; }

 private:
  std::string text_;
};

#pragma once
// A text held on the heap, sized by what it holds, with a fixed most it may
// hold. For values that are used whole or not at all (presigned URLs, keys,
// signed policies): a value over the bound, or with a NUL inside, which a C
// string would silently cut, is not stored and leaves the text empty.
#include <cstddef>
#include <string>
#include <string_view>

// The work of every bound, written once rather than once per bound.
namespace bounded_text {

inline bool Fits(std::size_t capacity, std::string_view text) {
  return text.size() <= capacity && text.find('\0') == std::string_view::npos;
}

inline bool StoreWhole(std::string* stored, std::size_t capacity, std::string_view text) {
  if (!Fits(capacity, text)) {
    stored->clear();
    return false;
  }
  stored->assign(text.data(), text.size());
  return true;
}

}  // namespace bounded_text

template <std::size_t Capacity>
class BoundedText {
 public:
  static constexpr std::size_t kCapacity = Capacity;

  // True when `text` was stored; otherwise the text is left empty, so that
  // no earlier value is used in its place.
  bool SetWhole(std::string_view text) { return bounded_text::StoreWhole(&text_, Capacity, text); }
  void Clear() { text_.clear(); }

  static bool Fits(std::string_view text) { return bounded_text::Fits(Capacity, text); }

  const char* c_str() const { return text_.c_str(); }
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  bool operator==(std::string_view text) const { return view() == text; }
  bool operator!=(std::string_view text) const { return view() != text; }

 private:
  std::string text_;
};

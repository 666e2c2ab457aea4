#pragma once
// A size in bytes as the RTOS announces it: decimal digits and nothing else.
// A sign, a base prefix, an exponent or a number past any card's size is no
// size: read leniently, "-1", "0x10" and "1e3" would become -1, 0 and 1 and
// reach the service as the clip's size.
#include <cstdint>
#include <optional>
#include <string_view>

// Eighteen digits keep every value inside int64_t.
constexpr std::size_t kByteCountDigitsMax = 18;

inline std::optional<int64_t> ParseByteCount(std::string_view text) {
  if (text.empty() || text.size() > kByteCountDigitsMax) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

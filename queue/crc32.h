#pragma once
// CRC-32 (the IEEE polynomial, as zlib and PNG use it): recognises a torn or
// bit-flipped entry file. It is no defence against a writer who means harm;
// the folder's owner and mode are.
#include <cstdint>
#include <string_view>

// Continues `crc` over `bytes`; start from 0.
std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc = 0);

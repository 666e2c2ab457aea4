#pragma once
// The body of an answer as it arrives, for every transfer of the daemon.
#include <cstddef>
#include <cstdint>

// A growable answer body; `data` always holds `length` bytes and a NUL.
// It never grows past `limit` bytes: a write that would is refused, which
// ends the transfer, and `too_large` tells why.
struct ResponseBuffer {
  char* data = nullptr;
  std::size_t length = 0;
  std::size_t limit = SIZE_MAX;
  bool too_large = false;
};

void ResponseBufferInit(ResponseBuffer* buffer);
std::size_t ResponseBufferWrite(char* bytes, std::size_t size, std::size_t count, void* buffer);
void ResponseBufferFree(ResponseBuffer* buffer);

// Owns one answer body of at most `limit` bytes for the length of one
// transfer, released on every way out.
struct ResponseBufferOwner {
  ResponseBuffer buffer;
  explicit ResponseBufferOwner(std::size_t limit) {
    ResponseBufferInit(&buffer);
    buffer.limit = limit;
  }
  ~ResponseBufferOwner() { ResponseBufferFree(&buffer); }
  ResponseBufferOwner(const ResponseBufferOwner&) = delete;
  ResponseBufferOwner& operator=(const ResponseBufferOwner&) = delete;
};

#include "transport/response_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Running out of memory while an answer arrives leaves no sensible way to go
// on: the daemon ends, and its supervisor starts a fresh one.
[[noreturn]] static void DieOutOfMemory(const char* line) {
  std::fputs(line, stderr);
  std::exit(1);
}

void ResponseBufferInit(ResponseBuffer* buffer) {
  buffer->length = 0;
  buffer->limit = SIZE_MAX;
  buffer->too_large = false;
  buffer->data = static_cast<char*>(std::malloc(1));
  if (buffer->data == nullptr) DieOutOfMemory("malloc() failed\n");
  buffer->data[0] = '\0';
}

std::size_t ResponseBufferWrite(char* bytes, std::size_t size, std::size_t count, void* buffer) {
  auto* answer = static_cast<ResponseBuffer*>(buffer);
  // A product or a new length that does not fit size_t cannot be allocated
  // either; treat it like a failed realloc rather than wrapping around.
  if (count != 0 && size > SIZE_MAX / count) DieOutOfMemory("realloc() failed\n");
  std::size_t added = size * count;
  if (added > answer->limit - answer->length) {
    // Anything but `added` ends the transfer with a write error.
    answer->too_large = true;
    return 0;
  }
  if (added >= SIZE_MAX - answer->length) DieOutOfMemory("realloc() failed\n");
  std::size_t grown = answer->length + added;
  auto* data = static_cast<char*>(std::realloc(answer->data, grown + 1));
  if (data == nullptr) DieOutOfMemory("realloc() failed\n");
  if (added > 0) std::memcpy(data + answer->length, bytes, added);
  data[grown] = '\0';
  answer->data = data;
  answer->length = grown;
  return added;
}

void ResponseBufferFree(ResponseBuffer* buffer) {
  std::free(buffer->data);
  buffer->data = nullptr;
  buffer->length = 0;
}

/*
 * Closes the owned descriptor on destruction or reassignment; a negative value means none is held.
 */
#include "base/file_descriptor.h"

#include <unistd.h>

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

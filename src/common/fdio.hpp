// Whole transfers on plain file descriptors, retried across short counts and EINTR. They
// do not touch the interpreter: callers hold or release the GIL around them as they see fit.
#pragma once
#include <sys/types.h>

#include <cstddef>

namespace sw {

// pread of exactly n bytes (false on error or end of file).
bool pread_full(int fd, void* buf, size_t n, off_t off);
// read of exactly n bytes at the current position (false on error or early end).
bool read_full(int fd, void* buf, size_t n);
bool write_full(int fd, const void* buf, size_t n);
bool pwrite_full(int fd, const void* buf, size_t n, off_t off);

}  // namespace sw

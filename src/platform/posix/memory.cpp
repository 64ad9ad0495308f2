// Memory and byte operations on the C library.
#include <cstdlib>
#include <cstring>

#include "support/platform.h"

void* PlatAlloc(size_t size) {
  // malloc(0) may answer nullptr, which callers read as "no memory"; a zero-size request
  // gets a real (one-byte) block instead, so nullptr always means failure.
  return std::malloc(size == 0 ? 1 : size);
}

void PlatFree(void* block) {
  std::free(block);
}

void PlatCopyBytes(void* dst, const void* src, size_t count) {
  // memcpy with a count of 0 still requires valid pointers; the callers may pass none then.
  if (count == 0) return;
  std::memcpy(dst, src, count);
}

void PlatFillBytes(void* dst, uint8_t value, size_t count) {
  if (count == 0) return;
  std::memset(dst, value, count);
}

bool PlatBytesEqual(const void* a, const void* b, size_t count) {
  if (count == 0) return true;
  return std::memcmp(a, b, count) == 0;
}

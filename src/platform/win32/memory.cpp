// Memory and byte operations on the C runtime.
//
// A host releases each PacketBuffer it receives with free(), so PlatAlloc must hand out blocks
// of the C runtime heap that the host's free() belongs to. bcsp.dll therefore allocates with
// malloc() of the C runtime DLL it imports (never a static runtime, never a private Win32 heap):
// msvcrt.dll with the default mingw-w64 toolchain, ucrtbase.dll with a UCRT one. A host must use
// the same runtime DLL: a mingw-w64 host built with the default toolchain does; a host built
// with MSVC (UCRT) needs a bcsp.dll built with the UCRT toolchain. A block freed by another
// runtime corrupts that runtime's heap.
#include <cstdlib>
#include <cstring>

#include "support/platform.h"

void* PlatAlloc(size_t size) {
  // malloc(0) answers a real block on these runtimes, but that is not promised; a zero-size
  // request gets one byte, so nullptr always means "no memory".
  return std::malloc(size == 0 ? 1 : size);
}

void PlatFree(void* block) {
  std::free(block);
}

void PlatCopyBytes(void* dst, const void* src, size_t count) {
  // The callers may pass no pointers with a count of 0, which memcpy does not allow.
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

// Memory and byte operations on the C library, for the POSIX and Win32 backends. The sim
// backend counts its blocks with an allocator of its own, so this file is compiled into each
// real backend rather than into bcsp_platform_common, and sits in a folder of its own: builds
// that take every platform/common/*.cpp along with the sim backend must not get a second one.
//
// A host releases each PacketBuffer it receives with free(), so PlatAlloc must hand out blocks
// of the C library heap that the host's free() belongs to. On Windows bcsp.dll therefore
// allocates with malloc() of the C runtime DLL it imports (never a static runtime, never a
// private Win32 heap): msvcrt.dll with the default mingw-w64 toolchain, ucrtbase.dll with a
// UCRT one. A host must use the same runtime DLL: a mingw-w64 host built with the default
// toolchain does; a host built with MSVC (UCRT) needs a bcsp.dll built with the UCRT
// toolchain. A block freed by another runtime corrupts that runtime's heap.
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

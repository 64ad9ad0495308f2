// Memory and byte operations on the C library, for the POSIX and Win32 backends. The sim
// backend counts its blocks with an allocator of its own, so this file is compiled into each
// real backend rather than into bcsp_platform_common, and sits in a folder of its own: builds
// that take every platform/common/*.cpp along with the sim backend must not get a second one.
//
// A host releases each PacketBuffer it receives with free(), so PlatAlloc must hand out blocks
// of the C library heap that the host's free() belongs to. On Windows bcsp.dll therefore
// allocates with malloc() of a C runtime DLL (never a static runtime, never a private Win32
// heap): bcsp.dll takes msvcrt.dll's, which it imports, the runtime of a mingw-w64 host; its
// twin ucrt/bcsp.dll (built with BCSP_HEAP_UCRT) ucrtbase.dll's, the runtime of a host built
// with MSVC. A block freed
// by another runtime corrupts or leaks in that runtime's heap.
#include <cstdlib>
#include <cstring>

#include "support/platform.h"

#if defined(_WIN32) && defined(BCSP_HEAP_UCRT)
#include <windows.h>

#include <atomic>

// Only the heap is the UCRT's: the rest of the DLL keeps msvcrt.dll, whose use never reaches
// the host. ucrtbase.dll is part of every Windows from 10 on (an update before); it is found
// at the first allocation, not at load, where the loader lock is held, and stays loaded.
namespace {

using MallocFn = void*(__cdecl*)(size_t);
using FreeFn = void(__cdecl*)(void*);

std::atomic<MallocFn> ucrtMalloc{nullptr};
std::atomic<FreeFn> ucrtFree{nullptr};

bool FindUcrtHeap() {
  if (ucrtMalloc.load(std::memory_order_acquire) != nullptr) return true;
  HMODULE ucrt = LoadLibraryW(L"ucrtbase.dll");
  if (ucrt == nullptr) return false;  // the last error says why
  const auto m =
      reinterpret_cast<MallocFn>(reinterpret_cast<void*>(GetProcAddress(ucrt, "malloc")));
  const auto f = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(ucrt, "free")));
  if (m == nullptr || f == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  ucrtFree.store(f, std::memory_order_relaxed);
  ucrtMalloc.store(m, std::memory_order_release);
  return true;
}

}  // namespace

void* PlatAlloc(size_t size) {
  if (!FindUcrtHeap()) return nullptr;
  // As below: a zero-size request gets a real block.
  void* block = ucrtMalloc.load(std::memory_order_acquire)(size == 0 ? 1 : size);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

void PlatFree(void* block) {
  // A block exists only once the runtime was found.
  if (block != nullptr) ucrtFree.load(std::memory_order_acquire)(block);
}

#else

void* PlatAlloc(size_t size) {
  // malloc(0) may answer nullptr, which callers read as "no memory"; a zero-size request
  // gets a real (one-byte) block instead, so nullptr always means failure.
  return std::malloc(size == 0 ? 1 : size);
}

void PlatFree(void* block) {
  std::free(block);
}

#endif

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

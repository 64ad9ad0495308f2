// Memory with a live-block count and an injectable failure, and the byte operations.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/sim/sim.h"

namespace {

constexpr uint32_t kErrorNoMemory = 8;

std::atomic<size_t> gLiveBlocks{0};
std::atomic<bool> gHasHook{false};

struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<std::function<bool(size_t)>> hook;
};

HookSlot& Hook() {
  static HookSlot* slot = new HookSlot;  // never destroyed: threads may allocate at exit
  return *slot;
}

bool AllocationRefused(size_t size) {
  if (!gHasHook.load()) return false;
  std::shared_ptr<std::function<bool(size_t)>> hook;
  {
    std::lock_guard<std::mutex> lock(Hook().mutex);
    hook = Hook().hook;
  }
  // Called outside the lock: the hook may itself look at sim state.
  return hook && (*hook)(size);
}

}  // namespace

namespace sim {

size_t LiveBlocks() {
  return gLiveBlocks.load();
}

void SetAllocFailure(std::function<bool(size_t size)> shouldFail) {
  std::lock_guard<std::mutex> lock(Hook().mutex);
  if (shouldFail) {
    Hook().hook = std::make_shared<std::function<bool(size_t)>>(std::move(shouldFail));
  } else {
    Hook().hook.reset();
  }
  gHasHook.store(Hook().hook != nullptr);
}

}  // namespace sim

void* PlatAlloc(size_t size) {
  if (AllocationRefused(size)) {
    PlatSetLastError(kErrorNoMemory);
    return nullptr;
  }
  void* block = std::malloc(size == 0 ? 1 : size);  // a distinct block even for 0 bytes
  if (block == nullptr) {
    PlatSetLastError(kErrorNoMemory);
    return nullptr;
  }
  gLiveBlocks.fetch_add(1);
  return block;
}

void PlatFree(void* block) {
  if (block == nullptr) return;
  gLiveBlocks.fetch_sub(1);
  std::free(block);
}

void PlatCopyBytes(void* dst, const void* src, size_t count) {
  if (count != 0) std::memmove(dst, src, count);
}

void PlatFillBytes(void* dst, uint8_t value, size_t count) {
  if (count != 0) std::memset(dst, value, count);
}

bool PlatBytesEqual(const void* a, const void* b, size_t count) {
  return count == 0 || std::memcmp(a, b, count) == 0;
}

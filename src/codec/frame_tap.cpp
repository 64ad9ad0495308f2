#include "codec/frame_tap.h"

#include <condition_variable>
#include <mutex>

#include "support/platform.h"

std::atomic<bool> frameTapSet{false};

namespace {

// Calls are counted per setting: a change waits only for the calls to the tap it replaces,
// so calls to the new one, which may follow each other without a gap, cannot hold it up.
// Changes are one at a time (changeLock), so only the current setting and the one before it
// can have calls in flight: two counters, by the parity of the setting's generation.
struct Tap {
  std::mutex lock;  // guards everything below; held only for a few loads and stores
  std::condition_variable idle;
  BcspFrameTapFn fn = nullptr;
  void* context = nullptr;
  uint64_t generation = 0;
  uint32_t inFlight[2] = {0, 0};
};

// Plain statics with constant initialisers: no allocation, usable at any time of the process.
Tap tap;
std::mutex changeLock;
thread_local bool inTap = false;

}  // namespace

void CallFrameTap(int32_t direction, const uint8_t* frame, uint32_t length, int32_t status) {
  BcspFrameTapFn fn;
  void* context;
  unsigned slot;
  {
    std::lock_guard<std::mutex> guard(tap.lock);
    fn = tap.fn;
    if (fn == nullptr) return;
    context = tap.context;
    slot = static_cast<unsigned>(tap.generation & 1);
    ++tap.inFlight[slot];
  }
  inTap = true;
  fn(context, direction, frame, length, status);
  inTap = false;
  std::lock_guard<std::mutex> guard(tap.lock);
  if (--tap.inFlight[slot] == 0) tap.idle.notify_all();
}

// From inside a tap the wait would be for the calling thread itself: refused with NULL and the
// line other refused calls print; the tap stays as it is.
extern "C" BCSP_EXT_API BcspFrameTapFn BcspSetFrameTap(BcspFrameTapFn fn, void* context) {
  if (inTap) {
    PlatDebugOutput(
        L"[QEL BCSP]ERROR : BcspSetFrameTap refused: called from a transport callback.\r\n");
    return nullptr;
  }
  std::lock_guard<std::mutex> change(changeLock);
  std::unique_lock<std::mutex> guard(tap.lock);
  const BcspFrameTapFn previous = tap.fn;
  const unsigned oldSlot = static_cast<unsigned>(tap.generation & 1);
  tap.fn = fn;
  tap.context = fn != nullptr ? context : nullptr;
  ++tap.generation;
  frameTapSet.store(fn != nullptr, std::memory_order_release);
  tap.idle.wait(guard, [oldSlot] { return tap.inFlight[oldSlot] == 0; });
  return previous;
}

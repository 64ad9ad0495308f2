#include "codec/frame_tap.h"

#include "support/platform.h"

std::atomic<bool> frameTapSet{false};

namespace {

// Calls are counted per setting: a change waits only for the calls to the tap it replaces,
// so calls to the new one, which may follow each other without a gap, cannot hold it up.
// Changes are one at a time (changeLock), so only the current setting and the one before it
// can have calls in flight: two counters, by the parity of the setting's generation.
// A call in flight, on its caller's stack: the threads inside a tap, so that a change from
// one of them is refused (no thread_local, which a Windows DLL would pay a handle per load for).
struct Caller {
  uintptr_t thread;
  Caller* next;
};

struct Tap {
  PlatLock lock;  // guards everything below; held only for a few loads and stores
  PlatCondition idle;
  BcspFrameTapFn fn = nullptr;
  void* context = nullptr;
  uint64_t generation = 0;
  uint32_t inFlight[2] = {0, 0};
  Caller* callers = nullptr;
};

// Plain statics with constant initialisers: no allocation, usable at any time of the process.
constinit Tap tap;
constinit PlatLock changeLock;

// Under tap.lock.
bool InsideTap(uintptr_t thread) {
  for (const Caller* c = tap.callers; c != nullptr; c = c->next) {
    if (c->thread == thread) return true;
  }
  return false;
}

}  // namespace

void CallFrameTap(int32_t direction, const uint8_t* frame, uint32_t length, int32_t status) {
  BcspFrameTapFn fn;
  void* context;
  unsigned slot;
  Caller self{PlatThreadSelf(), nullptr};
  {
    PlatLockHold guard(tap.lock);
    fn = tap.fn;
    if (fn == nullptr) return;
    context = tap.context;
    slot = static_cast<unsigned>(tap.generation & 1);
    ++tap.inFlight[slot];
    self.next = tap.callers;
    tap.callers = &self;
  }
  fn(context, direction, frame, length, status);
  PlatLockHold guard(tap.lock);
  // Calls may end in any order (a tap may send, which taps again, and threads interleave).
  for (Caller** link = &tap.callers; *link != nullptr; link = &(*link)->next) {
    if (*link == &self) {
      *link = self.next;
      break;
    }
  }
  if (--tap.inFlight[slot] == 0) PlatConditionWakeAll(tap.idle);
}

// From inside a tap the wait would be for the calling thread itself: refused with NULL and the
// line other refused calls print; the tap stays as it is.
extern "C" BCSP_EXT_API BcspFrameTapFn BcspSetFrameTap(BcspFrameTapFn fn, void* context) {
  const uintptr_t thread = PlatThreadSelf();
  bool inside;
  {
    PlatLockHold guard(tap.lock);
    inside = InsideTap(thread);
  }
  if (inside) {
    PlatDebugOutput(
        L"[QEL BCSP]ERROR : BcspSetFrameTap refused: called from a transport callback.\r\n");
    return nullptr;
  }
  PlatLockHold change(changeLock);
  PlatLockHold guard(tap.lock);
  const BcspFrameTapFn previous = tap.fn;
  const unsigned oldSlot = static_cast<unsigned>(tap.generation & 1);
  tap.fn = fn;
  tap.context = fn != nullptr ? context : nullptr;
  ++tap.generation;
  frameTapSet.store(fn != nullptr, std::memory_order_release);
  while (tap.inFlight[oldSlot] != 0)
    PlatConditionWait(tap.idle, tap.lock);
  return previous;
}

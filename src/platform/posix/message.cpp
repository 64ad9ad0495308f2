// The broadcast of a link notice: an in-process registry of listeners.
//
// Each registration carries a serial number. A broadcast copies the list under the lock and
// calls the copy without it; before each call it checks under the lock that the registration
// is still there, so a listener removed by an earlier listener of the same broadcast (and
// perhaps with its context already freed) is not called.
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "bcsp/bcsp.h"  // declares the same two functions; a mismatch fails to compile
#include "platform/posix/notice_listener.h"
#include "support/platform.h"

namespace {

struct Listener {
  BcspNoticeFn fn;
  void* context;
  uint64_t serial;
};

struct Registry {
  std::mutex lock;
  std::vector<Listener> listeners;  // in registration order
  uint64_t nextSerial = 1;
};

// Never destroyed, so a late notice during process exit finds it intact.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

bool StillRegistered(Registry& r, uint64_t serial) {
  std::lock_guard<std::mutex> guard(r.lock);
  return std::any_of(r.listeners.begin(), r.listeners.end(),
                     [serial](const Listener& l) { return l.serial == serial; });
}

}  // namespace

// Exported: nothing thrown below (no memory, a failing lock) may reach the C caller.
extern "C" int BcspAddNoticeListener(BcspNoticeFn fn, void* context) {
  if (fn == nullptr) return 0;
  try {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const Listener& l : r.listeners) {
      if (l.fn == fn && l.context == context) return 0;
    }
    r.listeners.push_back(Listener{fn, context, r.nextSerial++});
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" int BcspRemoveNoticeListener(BcspNoticeFn fn, void* context) {
  try {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto found = std::find_if(r.listeners.begin(), r.listeners.end(), [&](const Listener& l) {
      return l.fn == fn && l.context == context;
    });
    if (found == r.listeners.end()) return 0;
    r.listeners.erase(found);
    return 1;
  } catch (...) {
    return 0;
  }
}

// Every listener hears every notice: the target stands for "all top-level windows" and has
// no other meaning here.
void PlatBroadcastMessage(uint32_t /*target*/, uint32_t message, uintptr_t wParam,
                          uintptr_t lParam) {
  Registry& r = TheRegistry();
  std::vector<Listener> copy;
  try {
    std::lock_guard<std::mutex> guard(r.lock);
    copy = r.listeners;
  } catch (const std::bad_alloc&) {
    return;  // no memory for the copy: this notice reaches nobody
  }
  for (const Listener& l : copy) {
    if (StillRegistered(r, l.serial)) l.fn(l.context, message, wParam, lParam);
  }
}

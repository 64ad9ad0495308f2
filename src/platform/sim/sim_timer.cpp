// One-shot timers on the virtual clock. One sim timer thread, started at the first arming and
// never ended, runs every callback outside the sim mutex. While nothing is due it is blocked
// with its deadline on the earliest pending timer, so the clock can jump straight to it.
#include <pthread.h>

#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

#include "platform/sim/sim.h"
#include "platform/sim/sim_internal.h"

using sim::detail::Core;
using sim::detail::ThreadCtl;

namespace {

constexpr uint32_t kErrorNoMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kNotPending = 11;  // PlatTimerKill's answer for a timer that is not pending

// Ordered by due time, then by arming order: equal deadlines fire in the order armed.
using TimerKey = std::pair<uint64_t, uint64_t>;

struct PendingTimer {
  uint32_t id;
  PlatTimerProc proc;
  uintptr_t user;
};

struct TimerState {
  ThreadCtl ctl;
  bool started = false;
  uint64_t nextSeq = 0;
  uint32_t lastId = 0;
  std::map<TimerKey, PendingTimer> pending;
  std::unordered_map<uint32_t, TimerKey> keyOf;
};

std::atomic<bool> gArmFails{false};

// Guarded by the sim mutex; never destroyed, since the timer thread never ends.
TimerState& Timers() {
  static TimerState* state = new TimerState;
  return *state;
}

// Keeps the idle timer thread's deadline on the earliest pending timer.
void RetargetLocked() {
  TimerState& t = Timers();
  if (!t.ctl.blocked) return;  // it looks at the pending set before it blocks again
  if (t.pending.empty()) {
    t.ctl.hasDeadline = false;
    return;
  }
  t.ctl.hasDeadline = true;
  t.ctl.deadline = t.pending.begin()->first.first;
  if (t.ctl.deadline <= Core().now.load()) {
    sim::detail::WakeLocked(&t.ctl, sim::detail::WakeReason::Deadline);
  }
}

void* TimerThreadMain(void*) {
  TimerState& t = Timers();
  sim::detail::SetSelf(&t.ctl);
  std::unique_lock<std::mutex> lock(Core().mutex);
  for (;;) {
    while (!t.pending.empty() && t.pending.begin()->first.first <= Core().now.load()) {
      PendingTimer due = t.pending.begin()->second;
      t.pending.erase(t.pending.begin());
      t.keyOf.erase(due.id);
      lock.unlock();
      due.proc(due.id, due.user);
      lock.lock();
    }
    const bool any = !t.pending.empty();
    sim::detail::BlockLocked(lock, &t.ctl, any, any ? t.pending.begin()->first.first : 0,
                             "timer thread (idle)");
  }
  return nullptr;
}

bool StartTimerThreadLocked() {
  TimerState& t = Timers();
  if (t.started) return true;
  sim::detail::AddKnownLocked(&t.ctl);
  pthread_attr_t attr;
  pthread_t tid;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&tid, &attr, TimerThreadMain, nullptr);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    sim::detail::RemoveKnownLocked(&t.ctl);
    return false;
  }
  t.started = true;
  return true;
}

}  // namespace

namespace sim {
void SetTimerArmFailure(bool fail) {
  gArmFails.store(fail);
}
}  // namespace sim

// Only one-shot timers exist here; any other flag is refused rather than half-supported.
uint32_t PlatTimerSet(uint32_t delayMs, uint32_t /*resolution*/, PlatTimerProc proc, uintptr_t user,
                      uint32_t flags) {
  if (proc == nullptr || flags != PLAT_TIMER_ONESHOT) {
    PlatSetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (gArmFails.load()) {
    PlatSetLastError(kErrorNoMemory);
    return 0;
  }
  std::lock_guard<std::mutex> lock(Core().mutex);
  if (!StartTimerThreadLocked()) {
    PlatSetLastError(kErrorNoMemory);
    return 0;
  }
  TimerState& t = Timers();
  uint32_t id = ++t.lastId;
  while (id == 0 || t.keyOf.count(id) != 0)
    id = ++t.lastId;  // after a wrap, skip live ids
  const TimerKey key{Core().now.load() + delayMs, t.nextSeq++};
  t.pending.emplace(key, PendingTimer{id, proc, user});
  t.keyOf.emplace(id, key);
  RetargetLocked();
  return id;
}

uint32_t PlatTimerKill(uint32_t timerId) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  TimerState& t = Timers();
  auto it = t.keyOf.find(timerId);
  if (it == t.keyOf.end()) return kNotPending;  // unknown, running or done: never waits
  t.pending.erase(it->second);
  t.keyOf.erase(it);
  RetargetLocked();
  return 0;
}

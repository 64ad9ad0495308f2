// Shared state of the simulated backend. One sim mutex guards everything here; the records
// are allocated once and never destroyed, so detached threads still blocked at process exit
// never meet a destroyed mutex or condition variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sim/sim.h"

namespace sim::detail {

// Why a blocked thread was released.
enum class WakeReason { None, Signalled, Deadline, Advanced, Closed };

// One per thread that waits through the sim: inside PlatThreadRec for platform threads, a
// thread_local for foreign threads (the test thread).
struct ThreadCtl {
  std::condition_variable cv;
  bool known = false;    // started through the platform (or the timer thread)
  bool blocked = false;  // inside a sim wait and not released yet
  bool hasDeadline = false;
  uint64_t deadline = 0;
  bool allowAdvance = false;   // foreign only: this wait lets the clock move
  bool wakeOnAdvance = false;  // foreign only: release as soon as the clock has moved
  WakeReason reason = WakeReason::None;
  const char* where = "";  // for the deadlock report
  int id = 0;              // for the deadlock report; 0 for foreign threads
  // What the wait is queued on, so a deadline release can unlink it.
  PlatEventRec* waitEvent = nullptr;
  uint32_t serialEvents = 0;  // result of a serial event wait
};

struct SimCore {
  std::mutex mutex;
  std::condition_variable idleCv;          // notified whenever no known thread is runnable
  std::atomic<uint64_t> now{0};            // written under the mutex only
  std::vector<ThreadCtl*> known;           // every known thread that has not ended
  std::vector<ThreadCtl*> foreignWaiting;  // foreign threads inside a sim wait
  size_t knownRunnable = 0;
  int nextThreadId = 1;
};

// The sim mutex and the records it guards.
SimCore& Core();

// The calling thread's record.
ThreadCtl* Self();
// Makes `ctl` the calling thread's record (for threads the sim starts itself).
void SetSelf(ThreadCtl* ctl);

// Registers a new known thread as runnable (call with the mutex held, before the OS thread
// starts) and removes an ended one.
void AddKnownLocked(ThreadCtl* ctl);
void RemoveKnownLocked(ThreadCtl* ctl);

// Blocks the calling thread in a sim wait. `deadline` is absolute virtual time, used when
// `hasDeadline`. Returns the reason for the release. Foreign threads pass `allowAdvance`.
WakeReason BlockLocked(std::unique_lock<std::mutex>& lock, ThreadCtl* self, bool hasDeadline,
                       uint64_t deadline, const char* where, bool allowAdvance = true,
                       bool wakeOnAdvance = false);
// Releases a blocked thread (the waker's side, with the mutex held).
void WakeLocked(ThreadCtl* ctl, WakeReason reason);

}  // namespace sim::detail

// Mutexes on the shared PlatLock (pthreads); auto-reset events on a Linux futex.
//
// An event is one futex word (0 clear, 1 set) and a count of the waits that may sleep on it.
// A set wakes only when the flag was clear and a wait may be sleeping; a wait returns by
// clearing a set flag itself. A hand-off between two threads so costs one wake and one
// sleep, the least a blocking hand-off can, where a condition variable adds the mutex
// (glibc marks a mutex taken back after a wait contended, so its unlock is one more futex
// call, and a set signalled under the mutex makes the woken waiter block on it again).
// Bounded waits sleep until a CLOCK_MONOTONIC deadline, so they are not stretched or cut short
// when the wall clock is set. A close waits for a set still on its way out, so that a waiter
// released by the flag alone may close the event at once.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "support/platform.h"

// A created mutex is a heap-held PlatLock (platform/common/lock.cpp), which needs no setting up.
struct PlatMutexRec {
  PlatLock lock;
};

struct PlatEventRec {
  std::atomic<uint32_t> flag{0};     // the futex word: 1 while set
  std::atomic<uint32_t> waiters{0};  // waits between deciding to sleep and having woken
  std::atomic<uint32_t> setting{0};  // sets that have not finished touching the record
};

namespace {

void Fail(int code) {
  PlatSetLastError(static_cast<uint32_t>(code));
}

timespec DeadlineAfter(uint32_t ms) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t nsec = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(ms % 1000) * 1000000;
  timespec deadline;
  deadline.tv_sec =
      now.tv_sec + static_cast<time_t>(ms / 1000) + static_cast<time_t>(nsec / 1000000000);
  deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
  return deadline;
}

// Sleeps while the word still holds `expected`, until woken or until `deadline` (absolute,
// CLOCK_MONOTONIC; none for no bound). False only at the deadline. A 32-bit build with a
// 64-bit time_t passes its timespec to the time64 call, whose layout it matches.
bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
#if defined(SYS_futex_time64) && !defined(SYS_futex)
  const long call = SYS_futex_time64;
#elif defined(SYS_futex_time64)
  const long call = sizeof(time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
  const long call = SYS_futex;
#endif
  const long rc =
      syscall(call, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
              expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return rc == 0 || errno != ETIMEDOUT;
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
          nullptr, 0);
}

// Clears a set flag; true when this call did.
bool TakeFlag(PlatEvent event) {
  uint32_t set = 1;
  return event->flag.compare_exchange_strong(set, 0, std::memory_order_acquire,
                                             std::memory_order_relaxed);
}

// One wait, bounded by `deadline` when one is given. True when it took a set.
bool WaitUntil(PlatEvent event, const timespec* deadline) {
  for (;;) {
    if (TakeFlag(event)) return true;
    // Counted before the kernel looks at the word: a set either sees the count and wakes,
    // or has stored its flag before the look, and the sleep does not begin.
    event->waiters.fetch_add(1, std::memory_order_seq_cst);
    const bool inTime = FutexWait(&event->flag, 0, deadline);
    event->waiters.fetch_sub(1, std::memory_order_relaxed);
    // A set that lands together with the time-out still counts.
    if (!inTime) return TakeFlag(event);
  }
}

}  // namespace

// ----- mutexes -------------------------------------------------------------------------------

PlatMutex PlatMutexCreate() {
  auto* rec = new (std::nothrow) PlatMutexRec;
  if (rec == nullptr) Fail(ENOMEM);
  return rec;
}

void PlatMutexLock(PlatMutex mutex) {
  if (mutex != nullptr) PlatLockAcquire(mutex->lock);
}

void PlatMutexUnlock(PlatMutex mutex) {
  if (mutex != nullptr) PlatLockRelease(mutex->lock);
}

void PlatMutexClose(PlatMutex mutex) {
  delete mutex;  // nullptr does nothing
}

// ----- events --------------------------------------------------------------------------------

PlatEvent PlatEventCreate() {
  auto* rec = new (std::nothrow) PlatEventRec;
  if (rec == nullptr) {
    Fail(ENOMEM);
    return nullptr;
  }
  return rec;
}

void PlatEventSet(PlatEvent event) {
  if (event == nullptr) return;
  event->setting.fetch_add(1, std::memory_order_relaxed);
  // One set releases one wait: the wait that clears the flag returns, any other sleeps on.
  // A flag already set has a wait woken for it already, or none to wake.
  const bool wasSet = event->flag.exchange(1, std::memory_order_seq_cst) != 0;
  if (!wasSet && event->waiters.load(std::memory_order_seq_cst) > 0) FutexWakeOne(&event->flag);
  event->setting.fetch_sub(1, std::memory_order_release);
}

void PlatEventWait(PlatEvent event) {
  if (event == nullptr) return;
  WaitUntil(event, nullptr);
}

bool PlatEventWaitFor(PlatEvent event, uint32_t ms) {
  if (event == nullptr) return false;
  if (ms == 0) return TakeFlag(event);
  const timespec deadline = DeadlineAfter(ms);
  return WaitUntil(event, &deadline);
}

void PlatEventClose(PlatEvent event) {
  if (event == nullptr) return;
  // The caller saw the last set (its wait returned, or it made the set itself), so only that
  // set's wake can still be running; it is a few instructions away.
  while (event->setting.load(std::memory_order_acquire) != 0)
    sched_yield();
  delete event;
}

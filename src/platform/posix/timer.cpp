// One-shot timers: one timer thread over the monotonic clock.
//
// Pending timers are kept ordered by (deadline, arm sequence) in the queue both real backends
// share (platform/common/timer_queue.h), so timers that fall due together fire in the order
// in which they were armed. The timer thread takes the earliest due timer off under the lock
// and calls it after releasing the lock; a callback may therefore arm and cancel timers, and
// PlatTimerKill never waits for a callback (its caller may hold a lock that the callback is
// waiting for).
//
// The link restarts its acknowledgement timer for nearly every packet (cancel, then arm 500 ms
// later). That costs neither an allocation nor a wake-up: the pending timers sit in one array
// that only grows when more are pending than ever before, and the timer thread is woken only
// for a deadline earlier than the one it sleeps towards. A cancelled deadline still ends that
// sleep, once, and the thread then sleeps on towards the new earliest one.
//
// The state lives in static storage, built when the library loads and never destroyed, and
// the timer thread is detached, so the end of the process never races with an expiry. Nothing
// here throws: the state needs no allocation of its own (the queue's room is reserved at load;
// a queue that must grow without memory fails the arming), so no call can leave a caller's
// lock held.
//
// Scheduling: the timer thread is created with explicit attributes, SCHED_OTHER at static
// priority 0, and takes the process's nice value (that of its main thread) as it starts, so it
// runs the same whichever thread armed the first timer (a host thread, or the FSM thread at
// real-time priority). Its callbacks only post events or end waits; the threads that act on
// them carry the transport's priorities.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/common/timer_queue.h"
#include "platform/posix/posix_timer.h"
#include "support/platform.h"

namespace {

using bcsp_platform::TimerQueue;
using Clock = TimerQueue::Clock;

// TIME_PERIODIC of the multimedia timers; only one-shots are offered.
constexpr uint32_t kPeriodicFlag = 1;

struct TimerState {
  std::mutex lock;
  std::condition_variable wake;
  TimerQueue queue;
  // What the timer thread is doing: asleep until this deadline (max() with nothing pending),
  // or min() while it is awake and will look at the queue before it sleeps again.
  Clock::time_point sleepingUntil = Clock::time_point::min();
  bool threadRunning = false;
  uint64_t wakeups = 0;  // returns from the timer thread's waits, for tests
};

// Built in place on first use, at the latest by the initialiser below when the library loads;
// never destroyed, so an expiry at the end of the process finds it alive.
TimerState& State() {
  alignas(TimerState) static unsigned char storage[sizeof(TimerState)];
  static TimerState* state = new (storage) TimerState;
  return *state;
}

[[maybe_unused]] const bool builtAtLoad = (State(), true);

void Fail(int code) {
  PlatSetLastError(static_cast<uint32_t>(code));
}

void* TimerThread(void*) {
  // A nice value is per thread on Linux and inherited from the creator whatever the
  // attributes say; the process's own is taken instead. Raising it needs no privilege; where
  // lowering it is refused the thread keeps what it inherited.
  errno = 0;
  const int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (errno == 0) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), processNice);
  }
  TimerState& s = State();
  std::unique_lock<std::mutex> guard(s.lock);
  for (;;) {
    if (s.queue.Empty()) {
      s.sleepingUntil = Clock::time_point::max();
      s.wake.wait(guard);
      s.sleepingUntil = Clock::time_point::min();
      ++s.wakeups;
      continue;
    }
    // A copy: the entry may be cancelled (erased) while we wait.
    const Clock::time_point deadline = s.queue.NextDeadline();
    if (Clock::now() < deadline) {
      s.sleepingUntil = deadline;
      s.wake.wait_until(guard, deadline);
      s.sleepingUntil = Clock::time_point::min();
      ++s.wakeups;
      continue;
    }
    const TimerQueue::Pending due = s.queue.TakeNext();
    // From here on the timer is no longer pending: a cancellation answers non-zero.
    guard.unlock();
    due.proc(due.id, due.user);
    guard.lock();
  }
  return nullptr;
}

// Under s.lock. A detached thread that lives as long as the process.
int StartTimerThread(TimerState& s) {
  if (s.threadRunning) return 0;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Not inherited from the thread that happens to arm the first timer.
  sched_param param{};
  param.sched_priority = 0;
  if (rc == 0) rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  if (rc == 0) rc = pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  if (rc == 0) rc = pthread_attr_setschedparam(&attr, &param);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, TimerThread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == 0) s.threadRunning = true;
  return rc;
}

}  // namespace

namespace bcsp_posix {

void SetNextTimerIdForTest(uint32_t id) {
  TimerState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.queue.SetNextId(id);
}

TimerCounts TimerCountsForTest() {
  TimerState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return TimerCounts{s.wakeups, s.queue.Capacity(), s.queue.Size(),
                     s.sleepingUntil != Clock::time_point::min()};
}

}  // namespace bcsp_posix

uint32_t PlatTimerSet(uint32_t delayMs, uint32_t /*resolution*/, PlatTimerProc proc, uintptr_t user,
                      uint32_t flags) {
  if (proc == nullptr || (flags & kPeriodicFlag) != 0) {
    Fail(EINVAL);
    return 0;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(delayMs);
  TimerState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  const int rc = StartTimerThread(s);
  if (rc != 0) {
    Fail(rc);
    return 0;
  }
  const uint32_t id = s.queue.Arm(deadline, proc, user);
  if (id == 0) {
    Fail(ENOMEM);
    return 0;
  }
  // The thread needs waking only for a deadline before the one it sleeps towards; an awake
  // thread looks at the queue before it sleeps again.
  if (deadline < s.sleepingUntil) s.wake.notify_one();
  return id;
}

uint32_t PlatTimerKill(uint32_t timerId) {
  TimerState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // The thread may be asleep towards this deadline; it wakes then, finds it gone and sleeps
  // on. Waking it now would cost more than that one late look.
  if (s.queue.Cancel(timerId)) return 0;
  // Already begun, finished or never armed: nothing to cancel, and nothing to wait for.
  Fail(EINVAL);
  return 1;
}

// One-shot timers: our own queue and one timer thread that waits for the earliest deadline.
//
// Pending timers sit in the queue both real backends share (platform/common/timer_queue.h),
// ordered by (deadline, arming order) on steady_clock (the performance counter). The timer
// thread waits on its event, bounded by the time to the earliest deadline; it takes the due
// timers off under the lock and calls each after releasing it, so a callback may arm and
// cancel timers and PlatTimerKill never waits for a callback (its caller may hold a lock that
// the callback waits for). A cancellation is a removal from the queue under the lock, so
// "once cancelled, never runs unless already begun" holds exactly.
//
// No WinMM one-shot (timeSetEvent) is used: its callbacks run on a WinMM thread that the
// process keeps, timeKillEvent answers success for a one-shot whose callback is running (so
// a module unload could not know when the last callback has left its code), and a process
// gets 16 of them. The thread's own bounded wait, with the system timer resolution raised to
// WinMM's finest (timeBeginPeriod, 1 ms) while the thread runs, keeps to the millisecond as
// the one-shot would.
//
// Lifetime: the thread, its event, the raised resolution and a reference to this module (the
// thread runs its code: a host's FreeLibrary must not unmap it) are taken with the first
// arming and given back when nothing is pending and nothing holds the service: an open serial
// device holds it (TimerServiceHold), so the link's timers, which stop and start all the time,
// never start a thread anew while a port is open. The last release waits for the thread to end,
// so a host that has closed its port has every resource back when CloseCommPort returns. The
// thread ends through FreeLibraryAndExitThread; the next arming starts another one.
//
// Identifiers count up and skip 0 and pending ones (the shared queue's), so a late cancel of a
// timer that has run never hits a newer one. The state is allocated once and never destroyed,
// so the end of the process never races with the thread.
#include <chrono>

#include "platform/common/timer_queue.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_thread.h"
#include "platform/win32/win32_timer.h"
#include "support/platform.h"

// After <windows.h>, whose types it uses.
#include <mmsystem.h>

namespace {

using bcsp_platform::TimerQueue;
using Clock = TimerQueue::Clock;

// How long the last release waits for the thread to end: its callbacks only post events or end
// waits, so this bound is never reached unless one of them hangs.
constexpr DWORD kStopWaitMs = 5000;

struct TimerState {
  SRWLOCK lock = SRWLOCK_INIT;
  TimerQueue queue;
  // The thread's, while it runs (all nullptr / 0 otherwise).
  HANDLE wake = nullptr;  // auto-reset
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  UINT period = 0;  // raised with timeBeginPeriod; 0 when it could not be
  bool running = false;
  bool awake = false;  // the thread will look at the queue before it waits again
  Clock::time_point waitUntil = Clock::time_point::max();  // the bound of its wait
  uint32_t holds = 0;
};

// Made as the module loads and destroyed with it, when no thread of ours is left (each holds
// the module while it runs): a namespace-scope object, not a function-local static, whose guard
// lock the runtime would never give back, so a DLL loaded and freed again keeps nothing.
TimerState state;

TimerState& State() {
  return state;
}

void Lock(TimerState& s) {
  AcquireSRWLockExclusive(&s.lock);
}

void Unlock(TimerState& s) {
  ReleaseSRWLockExclusive(&s.lock);
}

DWORD WaitMs(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// Under s.lock, as the thread ends: lets go of what the thread held but the module.
void GiveBackLocked(TimerState& s, HANDLE* wake, HANDLE* thread, UINT* period) {
  *wake = s.wake;
  *thread = s.thread;
  *period = s.period;
  s.wake = nullptr;
  s.thread = nullptr;
  s.threadId = 0;
  s.period = 0;
  s.running = false;
  s.awake = false;
  s.waitUntil = Clock::time_point::max();
}

DWORD WINAPI TimerThread(LPVOID) {
  TimerState& s = State();
  DWORD bound = 0;
  for (;;) {
    Lock(s);
    HANDLE wake = s.wake;
    Unlock(s);
    WaitForSingleObject(wake, bound);
    Lock(s);
    s.awake = true;
    while (!s.queue.Empty() && s.queue.NextDeadline() <= Clock::now()) {
      const TimerQueue::Pending due = s.queue.TakeNext();
      // From here on the timer is no longer pending: a cancellation answers non-zero.
      Unlock(s);
      due.proc(due.id, due.user);
      Lock(s);
    }
    if (s.queue.Empty() && s.holds == 0) break;
    s.waitUntil = s.queue.Empty() ? Clock::time_point::max() : s.queue.NextDeadline();
    bound = s.queue.Empty() ? INFINITE : WaitMs(s.waitUntil - Clock::now());
    s.awake = false;  // an arming from now on wakes the thread if it comes before waitUntil
    Unlock(s);
  }
  HANDLE wake = nullptr;
  HANDLE self = nullptr;
  UINT period = 0;
  GiveBackLocked(s, &wake, &self, &period);
  Unlock(s);
  CloseHandle(wake);
  CloseHandle(self);  // the thread object lives until the thread has ended
  if (period != 0) timeEndPeriod(period);
  bcsp_win32::EndThreadAndReleaseModule(0);
}

// Under s.lock: the thread, its event, the resolution and the module reference. A Win32 error
// or 0.
DWORD Start(TimerState& s) {
  if (s.running) return 0;
  HMODULE self = bcsp_win32::HoldThisModule();
  if (self == nullptr) return GetLastError();
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) {
    const DWORD err = GetLastError();
    FreeLibrary(self);
    return err;
  }
  TIMECAPS caps{};
  UINT period = 0;
  if (timeGetDevCaps(&caps, sizeof caps) == MMSYSERR_NOERROR) {
    period = caps.wPeriodMin != 0 ? caps.wPeriodMin : 1;
    if (timeBeginPeriod(period) != TIMERR_NOERROR) period = 0;  // coarser, still correct
  }
  s.wake = wake;
  s.period = period;
  DWORD id = 0;
  // It waits for our lock, held here, before it looks at anything.
  HANDLE thread = CreateThread(nullptr, 0, TimerThread, nullptr, 0, &id);
  if (thread == nullptr) {
    const DWORD err = GetLastError();
    s.wake = nullptr;
    s.period = 0;
    CloseHandle(wake);
    if (period != 0) timeEndPeriod(period);
    FreeLibrary(self);
    return err;
  }
  s.thread = thread;
  s.threadId = id;
  s.running = true;
  s.awake = true;  // it looks at the queue first thing
  SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  return 0;
}

}  // namespace

namespace bcsp_win32 {

void TimerServiceHold() {
  TimerState& s = State();
  Lock(s);
  ++s.holds;
  Unlock(s);
}

void TimerServiceRelease() {
  TimerState& s = State();
  Lock(s);
  if (s.holds > 0) --s.holds;
  HANDLE ending = nullptr;
  if (s.holds == 0 && s.running && s.queue.Empty()) {
    SetEvent(s.wake);
    // Not on the timer thread itself (a callback that closes a port): it ends once back.
    if (GetCurrentThreadId() != s.threadId &&
        !DuplicateHandle(GetCurrentProcess(), s.thread, GetCurrentProcess(), &ending, SYNCHRONIZE,
                         FALSE, 0)) {
      ending = nullptr;
    }
  }
  Unlock(s);
  if (ending != nullptr) {
    WaitForSingleObject(ending, kStopWaitMs);
    CloseHandle(ending);
  }
}

void SetNextTimerIdForTest(uint32_t id) {
  TimerState& s = State();
  Lock(s);
  s.queue.SetNextId(id);
  Unlock(s);
}

TimerCounts TimerCountsForTest() {
  TimerState& s = State();
  Lock(s);
  const TimerCounts counts{s.threadId, s.queue.Size(), s.period};
  Unlock(s);
  return counts;
}

}  // namespace bcsp_win32

uint32_t PlatTimerSet(uint32_t delayMs, uint32_t /*resolution*/, PlatTimerProc proc, uintptr_t user,
                      uint32_t flags) {
  if (proc == nullptr || (flags & TIME_PERIODIC) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(delayMs);
  TimerState& s = State();
  Lock(s);
  if (const DWORD rc = Start(s); rc != 0) {
    Unlock(s);
    SetLastError(rc);
    return 0;
  }
  const uint32_t id = s.queue.Arm(deadline, proc, user);
  if (id == 0) {
    Unlock(s);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // An awake thread looks at the queue before it waits again; a waiting one needs waking only
  // for a deadline before the bound of its wait. Set under the lock: the event goes with the
  // thread.
  if (!s.awake && deadline < s.waitUntil) {
    s.awake = true;
    SetEvent(s.wake);
  }
  Unlock(s);
  return id;
}

uint32_t PlatTimerKill(uint32_t timerId) {
  TimerState& s = State();
  Lock(s);
  // A thread woken for this deadline finds nothing due and waits on.
  const bool cancelled = s.queue.Cancel(timerId);
  Unlock(s);
  if (cancelled) return 0;
  // Already begun, finished or never armed: nothing to cancel, and nothing to wait for.
  SetLastError(ERROR_INVALID_PARAMETER);
  return MMSYSERR_INVALPARAM;
}

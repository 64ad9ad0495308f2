// One-shot timers: our own queue and timer thread, woken by one WinMM multimedia timer.
//
// Pending timers sit in the queue both real backends share (platform/common/timer_queue.h),
// ordered by (deadline, arming order) on steady_clock (the performance counter). The backend's
// timer thread takes the due ones off under the lock and calls each after releasing it, so a
// callback may arm and cancel timers and PlatTimerKill never waits for a callback (its caller may
// hold a lock that the callback waits for). What wakes the thread for the earliest deadline is one
// timeSetEvent(TIME_ONESHOT | TIME_CALLBACK_FUNCTION), whose callback (the trampoline) only
// sets the thread's event. Three facts of WinMM, seen under Wine, rule out one multimedia
// timer per seam timer:
//   - a process gets 16 multimedia timers at most; the 17th timeSetEvent fails, and the host
//     may hold some itself;
//   - timeKillEvent answers success for a one-shot whose callback is already running, so its
//     result cannot tell "cancelled" from "already begun"; our queue can: a timer leaves it,
//     under its lock, either when cancelled or just before its proc is called;
//   - WinMM runs callbacks one at a time on a thread of its own that ends when nothing is
//     pending and is created anew for the next timer, at time-critical priority. The seam
//     promises one timer thread; ours starts with the first timer, lives as long as the
//     process and runs at THREAD_PRIORITY_HIGHEST, the level of the transport threads it
//     wakes by default (its callbacks only post events or end waits).
// Only the timer thread arms multimedia timers. It arms one for the earliest deadline when no
// armed one comes at or before it; one armed for a later deadline and still more than 50 ms
// away (so certainly not delivered, and its id not yet free for WinMM to hand out again) is
// killed. A late or superseded one that does arrive wakes the thread once, and it sleeps on.
// When WinMM refuses (no timer left), the thread waits on its event with the time until the
// deadline as bound instead. Delays beyond WinMM's longest (wPeriodMax, 65535 ms under Wine)
// are armed as that and re-armed on delivery. A cancellation needs no multimedia call, and an
// arming wakes the thread only for a deadline before the one it is covered for, so the link's
// restart of its acknowledgement timer for each packet (cancel, arm 500 ms later) costs no
// system call once a multimedia timer is armed for an earlier deadline.
//
// Resolution: the first arming raises the system timer resolution to WinMM's finest
// (timeBeginPeriod with wPeriodMin, 1 ms on current systems) and keeps it for the life of the
// process, so expiries and the bounded waits of the transport keep to the millisecond. Raising
// and lowering it around each arming would cost two system calls per packet and retune the
// system tick each time. A host that never opens a port never raises it.
//
// Identifiers count up and skip 0 and pending ones (the shared queue's), so a late cancel of a
// timer that has run never hits a newer one. The state is allocated once and never destroyed, and
// the timer thread never ends, so the end of the process never races with an expiry.
#include <chrono>
#include <vector>

#include "platform/common/timer_queue.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_timer.h"
#include "support/platform.h"

// After <windows.h>, whose types it uses.
#include <mmsystem.h>

namespace {

using bcsp_platform::TimerQueue;
using Clock = TimerQueue::Clock;

// A multimedia one-shot armed by the timer thread and not yet delivered.
struct Armed {
  uint64_t serial;  // its user value
  UINT winmmId;     // 0 while timeSetEvent has not answered
  Clock::time_point deadline;
};

// A multimedia timer this far ahead has certainly not been delivered.
constexpr auto kSafeToKill = std::chrono::milliseconds(50);

struct TimerState {
  SRWLOCK lock = SRWLOCK_INIT;
  TimerQueue queue;
  std::vector<Armed> armed;
  // The earliest time at which the thread will look at the queue without being woken (an
  // armed multimedia timer or the bound of its own wait); max() for none.
  Clock::time_point coveredUntil = Clock::time_point::max();
  Clock::time_point waitBoundUntil = Clock::time_point::max();
  bool awake = false;  // the thread will look at the queue before it waits again
  uint64_t nextSerial = 1;
  HANDLE wake = nullptr;  // auto-reset
  DWORD threadId = 0;
  bool started = false;
  UINT periodMin = 1;
  UINT periodMax = 0xFFFF;
  uint64_t refusals = 0;  // for tests
  TimerState() { armed.reserve(4); }
};

TimerState& State() {
  static TimerState* state = new TimerState;
  return *state;
}

void Lock(TimerState& s) {
  AcquireSRWLockExclusive(&s.lock);
}

void Unlock(TimerState& s) {
  ReleaseSRWLockExclusive(&s.lock);
}

// Under s.lock: coveredUntil from the armed timers and the bound of the thread's wait.
void UpdateCoverage(TimerState& s) {
  Clock::time_point covered = s.waitBoundUntil;
  for (const Armed& a : s.armed) {
    if (a.deadline < covered) covered = a.deadline;
  }
  s.coveredUntil = covered;
}

// Under s.lock.
bool EraseArmed(TimerState& s, uint64_t serial) {
  for (auto it = s.armed.begin(); it != s.armed.end(); ++it) {
    if (it->serial == serial) {
      s.armed.erase(it);
      UpdateCoverage(s);
      return true;
    }
  }
  return false;
}

// The trampoline: WinMM's callback, on WinMM's thread. It only wakes our timer thread.
void CALLBACK Delivered(UINT /*winmmId*/, UINT /*msg*/, DWORD_PTR serial, DWORD_PTR, DWORD_PTR) {
  TimerState& s = State();
  Lock(s);
  EraseArmed(s, serial);
  Unlock(s);
  SetEvent(s.wake);
}

UINT DelayMs(Clock::duration d, UINT low, UINT high) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < static_cast<long long>(low)) return low;
  if (ms > static_cast<long long>(high)) return high;
  return static_cast<UINT>(ms);
}

// Under s.lock, nothing being due: sees to it that the thread is woken for the next deadline.
// Returns the multimedia timers to kill, and in *arm the one to arm (serial 0 for none).
void PlanWake(TimerState& s, std::vector<UINT>* kills, Armed* arm) {
  *arm = Armed{0, 0, {}};
  const Clock::time_point now = Clock::now();
  const bool any = !s.queue.Empty();
  const Clock::time_point next = any ? s.queue.NextDeadline() : Clock::time_point::max();
  // An armed timer later than the next deadline (or with nothing pending) is superseded.
  for (auto it = s.armed.begin(); it != s.armed.end();) {
    if (it->winmmId != 0 && (!any || it->deadline > next) && it->deadline - now > kSafeToKill) {
      kills->push_back(it->winmmId);
      it = s.armed.erase(it);
    } else {
      ++it;
    }
  }
  UpdateCoverage(s);
  if (any && s.coveredUntil > next) {
    const UINT ms = DelayMs(next - now, s.periodMin, s.periodMax);
    *arm = Armed{s.nextSerial++, 0, now + std::chrono::milliseconds(ms)};
    if (arm->deadline > next) arm->deadline = next;  // delivered at the deadline or a little early
    s.armed.push_back(*arm);
    UpdateCoverage(s);
  }
}

DWORD WINAPI TimerThread(LPVOID) {
  TimerState& s = State();
  DWORD bound = INFINITE;
  std::vector<UINT> kills;
  kills.reserve(4);
  for (;;) {
    WaitForSingleObject(s.wake, bound);
    bound = INFINITE;
    Lock(s);
    s.awake = true;
    s.waitBoundUntil = Clock::time_point::max();
    while (!s.queue.Empty() && s.queue.NextDeadline() <= Clock::now()) {
      const TimerQueue::Pending due = s.queue.TakeNext();
      // From here on the timer is no longer pending: a cancellation answers non-zero.
      Unlock(s);
      due.proc(due.id, due.user);
      Lock(s);
    }
    kills.clear();
    Armed arm;
    PlanWake(s, &kills, &arm);
    s.awake = false;  // an arming from now on wakes the thread if it comes before coveredUntil
    Unlock(s);
    for (UINT id : kills)
      timeKillEvent(id);
    if (arm.serial == 0) continue;
    const UINT ms = DelayMs(arm.deadline - Clock::now(), s.periodMin, s.periodMax);
    const UINT id =
        timeSetEvent(ms, 0, Delivered, arm.serial, TIME_ONESHOT | TIME_CALLBACK_FUNCTION);
    Lock(s);
    if (id != 0) {
      for (Armed& a : s.armed) {
        if (a.serial == arm.serial) a.winmmId = id;  // not found: delivered already
      }
    } else if (EraseArmed(s, arm.serial)) {
      // WinMM has no timer left: the thread's own wait is bounded by the deadline instead.
      bound = ms;
      s.waitBoundUntil = arm.deadline;
      ++s.refusals;
      UpdateCoverage(s);
    }
    Unlock(s);
  }
}

// Under s.lock. The thread and the resolution, once for the process. A Win32 error or 0.
// No multimedia timer of ours exists yet, so WinMM is called here under our lock without any
// callback of ours waiting for it. The module that holds this code (bcsp.dll) is pinned: the
// timer thread never ends, and a host's FreeLibrary must not unmap the code it runs.
DWORD Start(TimerState& s) {
  if (s.started) return 0;
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&State), &self);
  TIMECAPS caps{};
  if (timeGetDevCaps(&caps, sizeof caps) != MMSYSERR_NOERROR) return ERROR_NOT_SUPPORTED;
  if (s.wake == nullptr) s.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (s.wake == nullptr) return GetLastError();
  s.periodMin = caps.wPeriodMin != 0 ? caps.wPeriodMin : 1;
  s.periodMax = caps.wPeriodMax >= s.periodMin ? caps.wPeriodMax : s.periodMin;
  HANDLE thread = CreateThread(nullptr, 0, TimerThread, nullptr, 0, &s.threadId);
  if (thread == nullptr) return GetLastError();
  SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  CloseHandle(thread);  // it never ends
  timeBeginPeriod(s.periodMin);
  s.started = true;
  return 0;
}

}  // namespace

namespace bcsp_win32 {

void SetNextTimerIdForTest(uint32_t id) {
  TimerState& s = State();
  Lock(s);
  s.queue.SetNextId(id);
  Unlock(s);
}

TimerCounts TimerCountsForTest() {
  TimerState& s = State();
  Lock(s);
  const TimerCounts counts{s.threadId, s.queue.Size(), s.armed.size(), s.refusals};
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
  // for a deadline before the one it is covered for.
  const bool wake = !s.awake && deadline < s.coveredUntil;
  Unlock(s);
  if (wake) SetEvent(s.wake);
  return id;
}

uint32_t PlatTimerKill(uint32_t timerId) {
  TimerState& s = State();
  Lock(s);
  // A multimedia timer armed for this deadline arrives, finds nothing due and is re-armed.
  const bool cancelled = s.queue.Cancel(timerId);
  Unlock(s);
  if (cancelled) return 0;
  // Already begun, finished or never armed: nothing to cancel, and nothing to wait for.
  SetLastError(ERROR_INVALID_PARAMETER);
  return MMSYSERR_INVALPARAM;
}

// Virtual clock, platform threads, events, mutexes, sleep and the last-error code.
//
// Real threads, discrete-event time: every thread started through the platform is known and
// counts as runnable until it blocks in a sim wait. The clock jumps to the earliest deadline
// only when no known thread is runnable and some foreign thread (the test thread) waits
// through the sim in a wait that lets time move. Waking always happens on the waker's side
// under the sim mutex, so nobody ever sees a false "everything blocked".
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <thread>

#include "platform/sim/sim.h"
#include "platform/sim/sim_internal.h"

using sim::detail::Core;
using sim::detail::SimCore;
using sim::detail::ThreadCtl;
using sim::detail::WakeReason;

namespace {

constexpr uint32_t kErrorNoMemory = 8;  // the code a refused creation leaves behind

thread_local uint32_t tlLastError = 0;
thread_local ThreadCtl* tlKnownSelf = nullptr;

std::atomic<bool> gThreadCreateFails{false};
std::atomic<bool> gHandleCreateFails{false};
std::atomic<size_t> gLiveHandles{0};
size_t gLiveThreads = 0;  // guarded by the sim mutex

const char* ReasonText(const ThreadCtl* t) {
  return t->blocked ? t->where : "(runnable)";
}

[[noreturn]] void ReportDeadlockLocked(const SimCore& c) {
  std::fprintf(stderr, "sim: deadlock at %llu ms: every thread waits and nothing has a deadline\n",
               static_cast<unsigned long long>(c.now.load()));
  for (const ThreadCtl* t : c.known) {
    std::fprintf(stderr, "  platform thread %d: %s\n", t->id, ReasonText(t));
  }
  for (const ThreadCtl* t : c.foreignWaiting) {
    std::fprintf(stderr, "  foreign thread: %s\n", t->where);
  }
  std::fflush(stderr);
  std::abort();
}

// Jumps the clock while the advance condition holds and wakes whatever falls due.
void MaybeAdvanceLocked() {
  SimCore& c = Core();
  for (;;) {
    if (c.knownRunnable != 0) return;
    bool advancing = std::any_of(c.foreignWaiting.begin(), c.foreignWaiting.end(),
                                 [](const ThreadCtl* t) { return t->allowAdvance; });
    if (!advancing) return;

    bool found = false;
    uint64_t earliest = 0;
    auto consider = [&](const ThreadCtl* t) {
      if (t->blocked && t->hasDeadline && (!found || t->deadline < earliest)) {
        earliest = t->deadline;
        found = true;
      }
    };
    for (const ThreadCtl* t : c.known)
      consider(t);
    for (const ThreadCtl* t : c.foreignWaiting)
      consider(t);
    if (!found) ReportDeadlockLocked(c);

    const uint64_t now = std::max(c.now.load(), earliest);
    c.now.store(now);
    std::vector<ThreadCtl*> due;
    for (ThreadCtl* t : c.known) {
      if (t->blocked && t->hasDeadline && t->deadline <= now) due.push_back(t);
    }
    for (ThreadCtl* t : c.foreignWaiting) {
      if ((t->hasDeadline && t->deadline <= now) || t->wakeOnAdvance) due.push_back(t);
    }
    for (ThreadCtl* t : due) {
      sim::detail::WakeLocked(
          t, (t->hasDeadline && t->deadline <= now) ? WakeReason::Deadline : WakeReason::Advanced);
    }
  }
}

void KnownStoppedRunningLocked() {
  SimCore& c = Core();
  --c.knownRunnable;
  if (c.knownRunnable == 0) c.idleCv.notify_all();
  MaybeAdvanceLocked();
}

void RequireForeign(const char* call) {
  if (sim::detail::Self()->known) {
    std::fprintf(stderr, "sim: %s called from a platform thread; only the test thread may\n", call);
    std::fflush(stderr);
    std::abort();
  }
}

void WaitIdleLocked(std::unique_lock<std::mutex>& lock) {
  SimCore& c = Core();
  c.idleCv.wait(lock, [&] { return c.knownRunnable == 0; });
}

}  // namespace

// --------------------------------------------------------------------------------------------
// Records behind the opaque handles.

struct PlatMutexRec {
  std::mutex mutex;
};

struct PlatEventRec {
  bool set = false;
  // Closed while threads still waited: released by the last of them, as an OS keeps an
  // object alive while a wait holds it.
  bool closed = false;
  std::deque<ThreadCtl*> waiters;  // FIFO: one set releases the longest waiter
};

// A platform thread runs on a pooled OS thread: when its procedure returns, the OS thread
// parks (outside the sim, so it counts for nothing) and a later PlatThreadCreate of the same
// procedure runs on it again. A test or fuzzer that opens and closes a port per case so
// creates no OS thread after the first, and nothing of a run is freed after it returns.
// Reuse is by procedure only, so the thread-locals a procedure finds (and its own, left from
// its previous run) are those of the same role; the sim's own are set afresh.
struct PlatThreadRec {
  ThreadCtl ctl;
  PlatThreadProc proc = nullptr;     // the procedure of the current or last run
  bool running = false;              // a run is due or in progress
  std::condition_variable parkedCv;  // the parked OS thread waits here for its next run
  int priority = -1;
  int refs = 0;  // the run in progress and the handle; free for reuse at 0
};

namespace sim::detail {

SimCore& Core() {
  static SimCore* core = new SimCore;  // never destroyed: detached threads outlive statics
  return *core;
}

ThreadCtl* Self() {
  if (tlKnownSelf != nullptr) return tlKnownSelf;
  thread_local ThreadCtl foreign;
  return &foreign;
}

void SetSelf(ThreadCtl* ctl) {
  tlKnownSelf = ctl;
}

void AddKnownLocked(ThreadCtl* ctl) {
  SimCore& c = Core();
  ctl->known = true;
  ctl->blocked = false;
  ctl->id = c.nextThreadId++;
  c.known.push_back(ctl);
  ++c.knownRunnable;
}

void RemoveKnownLocked(ThreadCtl* ctl) {
  SimCore& c = Core();
  c.known.erase(std::remove(c.known.begin(), c.known.end(), ctl), c.known.end());
  KnownStoppedRunningLocked();
}

WakeReason BlockLocked(std::unique_lock<std::mutex>& lock, ThreadCtl* self, bool hasDeadline,
                       uint64_t deadline, const char* where, bool allowAdvance,
                       bool wakeOnAdvance) {
  SimCore& c = Core();
  self->blocked = true;
  self->hasDeadline = hasDeadline;
  self->deadline = deadline;
  self->where = where;
  self->reason = WakeReason::None;
  self->allowAdvance = !self->known && allowAdvance;
  self->wakeOnAdvance = !self->known && wakeOnAdvance;
  if (self->known) {
    KnownStoppedRunningLocked();
  } else {
    c.foreignWaiting.push_back(self);
    MaybeAdvanceLocked();
  }
  if (self->blocked && hasDeadline && deadline <= c.now.load()) {
    WakeLocked(self, WakeReason::Deadline);
  }
  while (self->blocked)
    self->cv.wait(lock);
  return self->reason;
}

void WakeLocked(ThreadCtl* ctl, WakeReason reason) {
  if (!ctl->blocked) return;
  SimCore& c = Core();
  ctl->blocked = false;
  ctl->reason = reason;
  if (ctl->waitEvent != nullptr) {
    auto& waiters = ctl->waitEvent->waiters;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), ctl), waiters.end());
    ctl->waitEvent = nullptr;
  }
  if (ctl->known) {
    ++c.knownRunnable;
  } else {
    c.foreignWaiting.erase(std::remove(c.foreignWaiting.begin(), c.foreignWaiting.end(), ctl),
                           c.foreignWaiting.end());
  }
  ctl->cv.notify_one();
}

}  // namespace sim::detail

// --------------------------------------------------------------------------------------------
// Virtual clock.

namespace sim {

uint64_t Now() {
  return detail::Core().now.load();
}

void RunFor(uint64_t ms) {
  RequireForeign("RunFor");
  SimCore& c = detail::Core();
  std::unique_lock<std::mutex> lock(c.mutex);
  if (ms > 0) detail::BlockLocked(lock, detail::Self(), true, c.now.load() + ms, "RunFor");
  WaitIdleLocked(lock);
}

void RunUntilIdle() {
  RequireForeign("RunUntilIdle");
  std::unique_lock<std::mutex> lock(detail::Core().mutex);
  WaitIdleLocked(lock);
}

bool RunUntil(const std::function<bool()>& done, uint64_t limitMs) {
  RequireForeign("RunUntil");
  SimCore& c = detail::Core();
  const uint64_t limit = Now() + limitMs;
  for (;;) {
    RunUntilIdle();
    if (done && done()) return true;
    std::unique_lock<std::mutex> lock(c.mutex);
    if (c.now.load() >= limit) return false;
    // One step: released as soon as the clock has moved, never past the limit.
    detail::BlockLocked(lock, detail::Self(), true, limit, "RunUntil", true, true);
  }
}

size_t LiveThreads() {
  std::lock_guard<std::mutex> lock(detail::Core().mutex);
  return gLiveThreads;
}

int ThreadPriority(PlatThread thread) {
  if (thread == nullptr) return -1;
  std::lock_guard<std::mutex> lock(detail::Core().mutex);
  return thread->priority;
}

size_t LiveHandles() {
  return gLiveHandles.load();
}

void SetThreadCreateFailure(bool fail) {
  gThreadCreateFails.store(fail);
}
void SetHandleCreateFailure(bool fail) {
  gHandleCreateFails.store(fail);
}

}  // namespace sim

// --------------------------------------------------------------------------------------------
// Last error.

uint32_t PlatGetLastError() {
  return tlLastError;
}
void PlatSetLastError(uint32_t code) {
  tlLastError = code;
}

// --------------------------------------------------------------------------------------------
// Mutexes: plain; a thread waiting for one is runnable as far as the clock is concerned.

PlatMutex PlatMutexCreate() {
  if (gHandleCreateFails.load()) {
    PlatSetLastError(kErrorNoMemory);
    return nullptr;
  }
  auto* mutex = new (std::nothrow) PlatMutexRec;
  if (mutex == nullptr) {
    PlatSetLastError(kErrorNoMemory);
    return nullptr;
  }
  gLiveHandles.fetch_add(1);
  return mutex;
}

void PlatMutexLock(PlatMutex mutex) {
  if (mutex != nullptr) mutex->mutex.lock();
}

void PlatMutexUnlock(PlatMutex mutex) {
  if (mutex != nullptr) mutex->mutex.unlock();
}

void PlatMutexClose(PlatMutex mutex) {
  if (mutex == nullptr) return;
  delete mutex;
  gLiveHandles.fetch_sub(1);
}

// --------------------------------------------------------------------------------------------
// Auto-reset events.

PlatEvent PlatEventCreate() {
  if (gHandleCreateFails.load()) {
    PlatSetLastError(kErrorNoMemory);
    return nullptr;
  }
  auto* event = new (std::nothrow) PlatEventRec;
  if (event == nullptr) {
    PlatSetLastError(kErrorNoMemory);
    return nullptr;
  }
  gLiveHandles.fetch_add(1);
  return event;
}

void PlatEventSet(PlatEvent event) {
  if (event == nullptr) return;
  std::lock_guard<std::mutex> lock(Core().mutex);
  if (event->waiters.empty()) {
    event->set = true;
    return;
  }
  ThreadCtl* waiter = event->waiters.front();
  event->waiters.pop_front();
  waiter->waitEvent = nullptr;
  sim::detail::WakeLocked(waiter, WakeReason::Signalled);
}

namespace {

// A null event returns at once (false): there is nothing that could ever set it.
bool WaitEvent(PlatEvent event, bool bounded, uint32_t ms) {
  if (event == nullptr) return false;
  SimCore& c = Core();
  std::unique_lock<std::mutex> lock(c.mutex);
  if (event->set) {
    event->set = false;
    return true;
  }
  if (bounded && ms == 0) return false;
  ThreadCtl* self = sim::detail::Self();
  self->waitEvent = event;
  event->waiters.push_back(self);
  WakeReason reason = sim::detail::BlockLocked(lock, self, bounded, c.now.load() + ms,
                                               bounded ? "PlatEventWaitFor" : "PlatEventWait");
  if (event->closed && event->waiters.empty()) {
    delete event;
    gLiveHandles.fetch_sub(1);
  }
  return reason == WakeReason::Signalled;
}

}  // namespace

void PlatEventWait(PlatEvent event) {
  WaitEvent(event, false, 0);
}

bool PlatEventWaitFor(PlatEvent event, uint32_t ms) {
  return WaitEvent(event, true, ms);
}

void PlatEventClose(PlatEvent event) {
  if (event == nullptr) return;
  std::lock_guard<std::mutex> lock(Core().mutex);
  if (!event->waiters.empty()) {
    event->closed = true;
    return;
  }
  delete event;
  gLiveHandles.fetch_sub(1);
}

// --------------------------------------------------------------------------------------------
// Threads. Priorities are only recorded: every sim thread runs at the OS default, since the
// virtual clock, not the scheduler, decides what happens when.

namespace {

// Every record ever made; never destroyed (its OS thread lives as long as the process).
std::vector<PlatThreadRec*>& ThreadPoolLocked() {
  static auto* pool = new std::vector<PlatThreadRec*>;
  return *pool;
}

void ReleaseThreadRefLocked(PlatThreadRec* rec) {
  --rec->refs;
}

void* ThreadMain(void* arg) {
  auto* rec = static_cast<PlatThreadRec*>(arg);
  std::unique_lock<std::mutex> lock(Core().mutex);
  for (;;) {
    rec->parkedCv.wait(lock, [rec] { return rec->running; });
    const PlatThreadProc proc = rec->proc;
    lock.unlock();
    tlKnownSelf = &rec->ctl;
    tlLastError = 0;
    proc();
    lock.lock();
    tlKnownSelf = nullptr;
    rec->running = false;
    --gLiveThreads;
    sim::detail::RemoveKnownLocked(&rec->ctl);
    ReleaseThreadRefLocked(rec);
  }
}

// A parked record of `proc` whose handle is closed, made runnable for a new run; nullptr
// when there is none.
PlatThreadRec* ReuseLocked(PlatThreadProc proc) {
  for (PlatThreadRec* rec : ThreadPoolLocked()) {
    if (rec->proc == proc && rec->refs == 0) {
      ThreadCtl& ctl = rec->ctl;  // as a new record's (its condition variable is idle)
      ctl.blocked = ctl.hasDeadline = ctl.allowAdvance = ctl.wakeOnAdvance = false;
      ctl.deadline = 0;
      ctl.reason = WakeReason::None;
      ctl.where = "";
      ctl.waitEvent = nullptr;
      ctl.serialEvents = 0;
      return rec;
    }
  }
  return nullptr;
}

void StartRunLocked(PlatThreadRec* rec, PlatThreadProc proc) {
  rec->proc = proc;
  rec->priority = -1;
  rec->refs = 2;
  rec->running = true;
  // Runnable before its procedure runs, so the clock cannot move past its start.
  sim::detail::AddKnownLocked(&rec->ctl);
  ++gLiveThreads;
}

}  // namespace

PlatThread PlatThreadCreate(PlatThreadProc proc) {
  if (proc == nullptr || gThreadCreateFails.load()) {
    PlatSetLastError(kErrorNoMemory);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(Core().mutex);
    if (PlatThreadRec* rec = ReuseLocked(proc)) {
      StartRunLocked(rec, proc);
      rec->parkedCv.notify_one();
      return rec;
    }
  }
  auto* rec = new (std::nothrow) PlatThreadRec;
  if (rec == nullptr) {
    PlatSetLastError(kErrorNoMemory);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(Core().mutex);
    StartRunLocked(rec, proc);
  }
  pthread_attr_t attr;
  pthread_t tid;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&tid, &attr, ThreadMain, rec);
    pthread_attr_destroy(&attr);
  }
  std::lock_guard<std::mutex> lock(Core().mutex);
  if (rc != 0) {
    --gLiveThreads;
    sim::detail::RemoveKnownLocked(&rec->ctl);
    delete rec;
    PlatSetLastError(static_cast<uint32_t>(rc));
    return nullptr;
  }
  ThreadPoolLocked().push_back(rec);
  return rec;
}

int PlatThreadSetPriority(PlatThread thread, int priority) {
  if (thread == nullptr || priority < 0 || priority > 255) return 0;
  std::lock_guard<std::mutex> lock(Core().mutex);
  thread->priority = priority;
  return 1;
}

void PlatThreadClose(PlatThread thread) {
  if (thread == nullptr) return;
  std::lock_guard<std::mutex> lock(Core().mutex);
  ReleaseThreadRefLocked(thread);
}

uint64_t PlatMonotonicUs() {
  return Core().now.load() * 1000u;
}

void PlatSleep(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  SimCore& c = Core();
  std::unique_lock<std::mutex> lock(c.mutex);
  sim::detail::BlockLocked(lock, sim::detail::Self(), true, c.now.load() + ms, "PlatSleep");
}

// Mutexes and auto-reset events on pthreads.
//
// An event is a flag guarded by a mutex with a condition variable on CLOCK_MONOTONIC, so a
// bounded wait is not stretched or cut short when the wall clock is set.
//
// A set signals only when a wait is blocked and the flag was clear, and it signals after
// unlocking: signalled under the lock, the woken waiter would run into the held mutex and
// block again, two more futex calls per hand-off between threads. A close waits for a setter
// still between its unlock and the end of its signal, so that a waiter released by the flag
// alone may close the event at once.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <new>

#include "support/platform.h"

struct PlatMutexRec {
  pthread_mutex_t mutex;
};

struct PlatEventRec {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool set;     // guarded by mutex
  int waiters;  // threads blocked on cond, guarded by mutex
  // Setters that decided to signal under the mutex and have not finished signalling.
  std::atomic<int> signalling{0};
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

}  // namespace

// ----- mutexes -------------------------------------------------------------------------------

PlatMutex PlatMutexCreate() {
  auto* rec = new (std::nothrow) PlatMutexRec;
  if (rec == nullptr) {
    Fail(ENOMEM);
    return nullptr;
  }
  int rc = pthread_mutex_init(&rec->mutex, nullptr);
  if (rc != 0) {
    delete rec;
    Fail(rc);
    return nullptr;
  }
  return rec;
}

void PlatMutexLock(PlatMutex mutex) {
  if (mutex != nullptr) pthread_mutex_lock(&mutex->mutex);
}

void PlatMutexUnlock(PlatMutex mutex) {
  if (mutex != nullptr) pthread_mutex_unlock(&mutex->mutex);
}

void PlatMutexClose(PlatMutex mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(&mutex->mutex);
  delete mutex;
}

// ----- events --------------------------------------------------------------------------------

PlatEvent PlatEventCreate() {
  auto* rec = new (std::nothrow) PlatEventRec;
  if (rec == nullptr) {
    Fail(ENOMEM);
    return nullptr;
  }
  rec->set = false;
  rec->waiters = 0;
  int rc = pthread_mutex_init(&rec->mutex, nullptr);
  if (rc != 0) {
    delete rec;
    Fail(rc);
    return nullptr;
  }
  pthread_condattr_t attr;
  rc = pthread_condattr_init(&attr);
  if (rc == 0) {
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&rec->cond, &attr);
    pthread_condattr_destroy(&attr);
  }
  if (rc != 0) {
    pthread_mutex_destroy(&rec->mutex);
    delete rec;
    Fail(rc);
    return nullptr;
  }
  return rec;
}

void PlatEventSet(PlatEvent event) {
  if (event == nullptr) return;
  pthread_mutex_lock(&event->mutex);
  // One set releases one wait: the woken waiter clears the flag, any other goes back to
  // sleep. A flag already set has a waiter woken for it already, or none to wake.
  const bool wake = !event->set && event->waiters > 0;
  event->set = true;
  if (wake) event->signalling.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&event->mutex);
  if (!wake) return;
  pthread_cond_signal(&event->cond);
  event->signalling.fetch_sub(1, std::memory_order_release);
}

void PlatEventWait(PlatEvent event) {
  if (event == nullptr) return;
  pthread_mutex_lock(&event->mutex);
  while (!event->set) {
    ++event->waiters;
    pthread_cond_wait(&event->cond, &event->mutex);
    --event->waiters;
  }
  event->set = false;
  pthread_mutex_unlock(&event->mutex);
}

bool PlatEventWaitFor(PlatEvent event, uint32_t ms) {
  if (event == nullptr) return false;
  const timespec deadline = DeadlineAfter(ms);
  pthread_mutex_lock(&event->mutex);
  while (!event->set) {
    ++event->waiters;
    const int rc = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
    --event->waiters;
    // A set that lands together with the time-out still counts: the flag is checked again.
    if (rc == ETIMEDOUT) break;
  }
  const bool wasSet = event->set;
  event->set = false;
  pthread_mutex_unlock(&event->mutex);
  return wasSet;
}

void PlatEventClose(PlatEvent event) {
  if (event == nullptr) return;
  // The caller saw the last set (its wait returned, or it made the set itself), so only the
  // signal after that set's unlock can still be running; it is a few instructions away.
  while (event->signalling.load(std::memory_order_acquire) != 0)
    sched_yield();
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

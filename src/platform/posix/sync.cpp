// Mutexes and auto-reset events on pthreads.
//
// An event is a flag guarded by a mutex with a condition variable on CLOCK_MONOTONIC, so a
// bounded wait is not stretched or cut short when the wall clock is set.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "support/platform.h"

struct PlatMutexRec {
  pthread_mutex_t mutex;
};

struct PlatEventRec {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool set;  // guarded by mutex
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
  event->set = true;
  // One set releases one wait: the woken waiter clears the flag, any other goes back to sleep.
  pthread_cond_signal(&event->cond);
  pthread_mutex_unlock(&event->mutex);
}

void PlatEventWait(PlatEvent event) {
  if (event == nullptr) return;
  pthread_mutex_lock(&event->mutex);
  while (!event->set)
    pthread_cond_wait(&event->cond, &event->mutex);
  event->set = false;
  pthread_mutex_unlock(&event->mutex);
}

bool PlatEventWaitFor(PlatEvent event, uint32_t ms) {
  if (event == nullptr) return false;
  const timespec deadline = DeadlineAfter(ms);
  pthread_mutex_lock(&event->mutex);
  while (!event->set) {
    // A set that lands together with the time-out still counts: the flag is checked again.
    if (pthread_cond_timedwait(&event->cond, &event->mutex, &deadline) == ETIMEDOUT) break;
  }
  const bool wasSet = event->set;
  event->set = false;
  pthread_mutex_unlock(&event->mutex);
  return wasSet;
}

void PlatEventClose(PlatEvent event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  delete event;
}

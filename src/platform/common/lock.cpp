// The zero-initialised locks and conditions of the seam, with the yield and the thread
// identity, for every backend: SRW locks and
// condition variables on Windows (SRWLOCK_INIT and CONDITION_VARIABLE_INIT are zero), pthreads
// elsewhere. A zeroed pthread mutex or condition is PTHREAD_MUTEX_INITIALIZER or
// PTHREAD_COND_INITIALIZER on glibc and musl, the C libraries this backend builds for; a
// platform test compares the two initialisers with zero bytes, so a C library where that fails
// is seen at once. Windows needs no C++ thread support from the compiler's runtime here, so the
// DLL can be built with a runtime that has none; and as the core keeps no thread_local data,
// the runtime's emulated TLS, whose lock is a semaphore never given back, stays out of the DLL
// too, so a DLL loaded and freed again and again keeps no handle.
#include <new>

#include "support/platform.h"

#ifdef _WIN32
#include <windows.h>

namespace {

using NativeLock = SRWLOCK;
using NativeCondition = CONDITION_VARIABLE;

}  // namespace
#else
#include <pthread.h>
#include <sched.h>

namespace {

using NativeLock = pthread_mutex_t;
using NativeCondition = pthread_cond_t;

}  // namespace
#endif

static_assert(sizeof(NativeLock) <= sizeof(PlatLock{}.opaque) &&
                  alignof(NativeLock) <= alignof(PlatLock),
              "a native lock must fit PlatLock");
static_assert(sizeof(NativeCondition) <= sizeof(PlatCondition{}.opaque) &&
                  alignof(NativeCondition) <= alignof(PlatCondition),
              "a native condition must fit PlatCondition");

namespace {

// The zero bytes are already the native object's initial state; it is not constructed again.
NativeLock* Native(PlatLock& lock) {
  return std::launder(reinterpret_cast<NativeLock*>(lock.opaque));
}

NativeCondition* Native(PlatCondition& condition) {
  return std::launder(reinterpret_cast<NativeCondition*>(condition.opaque));
}

}  // namespace

#ifdef _WIN32

void PlatLockAcquire(PlatLock& lock) {
  AcquireSRWLockExclusive(Native(lock));
}

void PlatLockRelease(PlatLock& lock) {
  ReleaseSRWLockExclusive(Native(lock));
}

void PlatConditionWait(PlatCondition& condition, PlatLock& lock) {
  SleepConditionVariableSRW(Native(condition), Native(lock), INFINITE, 0);
}

void PlatConditionWakeAll(PlatCondition& condition) {
  WakeAllConditionVariable(Native(condition));
}

void PlatYield() {
  SwitchToThread();
}

uintptr_t PlatThreadSelf() {
  return GetCurrentThreadId();
}

#else

void PlatLockAcquire(PlatLock& lock) {
  pthread_mutex_lock(Native(lock));
}

void PlatLockRelease(PlatLock& lock) {
  pthread_mutex_unlock(Native(lock));
}

void PlatConditionWait(PlatCondition& condition, PlatLock& lock) {
  pthread_cond_wait(Native(condition), Native(lock));
}

void PlatConditionWakeAll(PlatCondition& condition) {
  pthread_cond_broadcast(Native(condition));
}

void PlatYield() {
  sched_yield();
}

// pthread_t is an integer or a pointer on the C libraries this builds for, never 0 for a
// thread.
uintptr_t PlatThreadSelf() {
  return reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self()));
}

#endif

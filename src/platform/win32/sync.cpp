// Mutexes on slim reader/writer locks; auto-reset events on Win32 event objects.
//
// A mutex is a heap-held PlatLock (platform/common/lock.cpp), an SRW lock taken exclusively:
// it needs no kernel object, cannot fail to initialise and, unlike a critical section, is not
// recursive, so a recursive use (which the seam rules out) deadlocks where it can be seen
// instead of passing unnoticed.
//
// An event is an unnamed auto-reset event object, created clear; the PlatEvent is its handle.
// The kernel gives the seam's rules directly: a set with no waiter stays set until the next
// wait, one set releases one wait, and a wait clears the event as it returns. Bounded waits
// run on the system's tick and are not moved when the wall clock is set. The object is
// reference-counted by the kernel, so a SetEvent still under way when the released waiter
// closes the handle finishes on the live object.
#include <new>

#include "platform/win32/win32_internal.h"
#include "support/platform.h"

struct PlatMutexRec {
  PlatLock lock;
};

namespace {

HANDLE HandleOf(PlatEvent event) {
  return reinterpret_cast<HANDLE>(event);
}

}  // namespace

// ----- mutexes -------------------------------------------------------------------------------

PlatMutex PlatMutexCreate() {
  auto* rec = new (std::nothrow) PlatMutexRec;
  if (rec == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return rec;
}

void PlatMutexLock(PlatMutex mutex) {
  if (mutex != nullptr) PlatLockAcquire(mutex->lock);
}

void PlatMutexUnlock(PlatMutex mutex) {
  if (mutex != nullptr) PlatLockRelease(mutex->lock);
}

void PlatMutexClose(PlatMutex mutex) {
  delete mutex;  // a PlatLock holds no resource
}

// ----- events --------------------------------------------------------------------------------

PlatEvent PlatEventCreate() {
  // CreateEventW sets the last-error code itself on failure.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return reinterpret_cast<PlatEvent>(event);
}

void PlatEventSet(PlatEvent event) {
  if (event != nullptr) SetEvent(HandleOf(event));
}

void PlatEventWait(PlatEvent event) {
  // WAIT_FAILED (a handle that is not an event) returns too: looping on it would spin.
  if (event != nullptr) WaitForSingleObject(HandleOf(event), INFINITE);
}

bool PlatEventWaitFor(PlatEvent event, uint32_t ms) {
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return WaitForSingleObject(HandleOf(event), bcsp_win32::BoundedMs(ms)) == WAIT_OBJECT_0;
}

void PlatEventClose(PlatEvent event) {
  if (event != nullptr) CloseHandle(HandleOf(event));
}

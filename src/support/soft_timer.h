// Named software timers on the platform's one-shot timers.
//
// A period longer than MAX_TIMER_CHUNK is armed in chunks; the callback runs on the timer
// thread, with timerLock held, when the last chunk expires. The creator holds one reference;
// the four link timers (linkLayer.leTimer, shyTimer, confTimer, ackTimer) survive their
// firing and end with TimerDestroy, every other timer is released by its firing unless it
// was destroyed first.
//
// Live records are kept in a registry guarded by timerLock, and each platform arming carries
// the record's serial (never reused in the process) rather than its address. An expiry that
// was already running when its timer was destroyed therefore finds nothing and does nothing,
// even if a new record has been allocated at the same address.
//
// Threads: create/destroy from the thread that starts and stops the link engine or from a
// waiter; restart/stop from the FSM thread; expiries on the timer thread. Lock order:
// timerLock before any queue or wait-table lock. Callbacks must not call timer operations.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/platform.h"

// Called with the timer's context; runs on the timer thread with timerLock held.
using TimerCallback = void (*)(void* context);

// The longest delay given to one platform arming.
constexpr uint32_t MAX_TIMER_CHUNK = 0xFFFF;

struct SoftTimer {
  TimerCallback callback;           // may be none
  std::atomic<uint32_t> remaining;  // ms still to be armed after the current chunk
  // Platform timer armed last; 0 when that arming failed, has fired or was stopped.
  std::atomic<uint32_t> platformId;
  void* context;
  uint8_t refCount;  // changed under timerLock only
  char name[7];      // up to 6 characters and a terminator; nothing reads it back
  // Identity for the platform's user value; see above. Grows the original 32-byte payload.
  uintptr_t serial;
  // An arming stopped when its expiry was already on its way (the platform could no longer
  // cancel it): that expiry is dropped when it comes. 0 for none; under timerLock.
  uint32_t staleId;
};

// The payload the records are allocated with (AllocNode); the registry links lie behind it.
constexpr uint16_t SOFT_TIMER_PAYLOAD = sizeof(SoftTimer);

// The process-wide lock of the timers; none while the link engine is stopped.
extern std::atomic<PlatMutex> timerLock;

// Creates timerLock (InitLinkLayer, before the link timers). True when the lock exists
// afterwards; a lock kept open by a pending close is reused.
bool TimerLockCreate();
// Whether the platform arms timers now: one probe arming, cancelled at once (InitLinkLayer,
// before the link timers). A real backend builds its timer thread with its first arming; a
// link engine whose timers could not be armed would never repeat a SYNC nor retransmit.
bool TimerServiceReady();
// Closes timerLock (ShutdownLinkLayer, after destroying the link timers). While a timer
// record is still alive (a waiter's "WaitTO" during teardown) the close is deferred until
// that record is released, so that the record's release and any late expiry still have a
// lock to take. After the close every operation finds no timer and does nothing.
void TimerLockClose();

// A new idle timer with `remaining` = period and refCount 1; none when no memory is left or
// timerLock does not exist. `name` may be none (empty name); it is cut after 6 characters.
SoftTimer* TimerCreate(uint32_t periodMs, void* context, const char* name, TimerCallback callback);
// As TimerCreate, then armed at once (under timerLock). `serial` (may be none) receives the
// record's serial, for TimerDestroySerial; `armed` (may be none) whether the platform accepted
// the arming (a timer it refused stays silent, like any other). A one-shot may have fired and
// been released by the time this returns: its holder destroys it by serial, never
// dereferences it.
SoftTimer* TimerCreateStarted(uint32_t periodMs, void* context, const char* name,
                              TimerCallback callback, uintptr_t* serial = nullptr,
                              bool* armed = nullptr);
// Under timerLock: sets `remaining` to the period and arms it. Does not cancel an arming
// still pending (its expiry also fires); stop first where that matters. A timer that is not
// alive is left alone.
void TimerRestart(SoftTimer* timer, uint32_t periodMs);
// Cancels the platform timer armed last; no lock, so a callback that has already begun
// still runs. Returns 1. Given no timer, does nothing.
int TimerStop(SoftTimer* timer);
// Under timerLock: cancels the pending arming and gives up one reference, releasing the
// record at 0. Returns the context, or none when the timer is missing or no longer alive (a
// one-shot that has already fired and released itself: then nothing happens). Should that
// address have been reused by a new timer meanwhile, the pointer names the new one: holders of
// one-shots that may fire on their own use TimerDestroySerial.
void* TimerDestroy(SoftTimer* timer);
// TimerDestroy for the record with this serial: safe even when the timer may have fired and
// been released and its address reused by another timer.
void* TimerDestroySerial(uintptr_t serial);
// The same operations through a reference that another thread may clear (the link timer
// fields of `linkLayer`): the reference is read, and by TimerDestroyRef cleared, under
// timerLock, so a user that comes after the destroy finds none and does nothing. These take
// timerLock and so must not be called with it held (from a timer callback).
void TimerRestartRef(SoftTimer* const* ref, uint32_t periodMs);
// Also silences an expiry of the stopped arming that is already on its way, so that nothing
// fires for it even when the timer is armed again at once; an earlier arming left pending by
// a restart without a stop is not touched.
int TimerStopRef(SoftTimer* const* ref);
void* TimerDestroyRef(SoftTimer** ref);
// Arms the next chunk (at most MAX_TIMER_CHUNK), updating `remaining` first. Call it with
// timerLock held (the operations here do), since an expiry may release a one-shot at once. A 0 ms
// period is armed as 1 ms, so it fires once on the timer thread and never on the caller's.
// Returns 1.
int TimerArm(SoftTimer* timer);
// The platform's expiry entry: `user` is the record's serial.
void TimerExpired(uint32_t platformId, uintptr_t user);
// Under timerLock: runs the callback and applies the reference rule.
void TimerFire(SoftTimer* timer);

#include "support/soft_timer.h"

#include "link/link_layer.h"
#include "support/linked_list.h"

std::atomic<PlatMutex> timerLock{nullptr};

namespace {

// Live records, linked through the node links behind their payload. Guarded by timerLock.
LinkedList registry{nullptr, nullptr, {0}, SOFT_TIMER_PAYLOAD, nullptr, nullptr, 0};
// Set under timerLock by TimerLockClose while records are alive; the release of the last
// one then closes the lock.
bool closePending = false;
// Threads between reading timerLock and being done with it. A close waits for them, so that
// no thread takes a mutex that has been closed under it.
std::atomic<int> lockUsers{0};
std::atomic<uintptr_t> nextSerial{1};

// Takes timerLock; none when there is none (or it is being closed).
PlatMutex EnterLock() {
  lockUsers.fetch_add(1);
  PlatMutex lock = timerLock.load();
  if (lock) {
    PlatMutexLock(lock);
    if (timerLock.load() == lock) return lock;
    PlatMutexUnlock(lock);
  }
  lockUsers.fetch_sub(1);
  return nullptr;
}

void LeaveLock(PlatMutex lock) {
  bool closeNow = closePending && registry.head == nullptr;
  if (closeNow) {
    closePending = false;
    timerLock.store(nullptr);
  }
  PlatMutexUnlock(lock);
  if (closeNow) {
    // Others that read the lock before it was cleared find it cleared once they own it; wait
    // for them to let go before closing it. Nobody waits for anything while counted.
    while (lockUsers.load() > 1)
      PlatYield();
    PlatMutexClose(lock);
  }
  lockUsers.fetch_sub(1);
}

bool IsLive(const SoftTimer* timer) {
  for (void* node = registry.head; node; node = ListNext(&registry, node)) {
    if (node == timer) return true;
  }
  return false;
}

SoftTimer* FindSerial(uintptr_t serial) {
  for (void* node = registry.head; node; node = ListNext(&registry, node)) {
    auto* timer = static_cast<SoftTimer*>(node);
    if (timer->serial == serial) return timer;
  }
  return nullptr;
}

bool IsLinkTimer(const SoftTimer* timer) {
  return timer == linkLayer.leTimer || timer == linkLayer.shyTimer ||
         timer == linkLayer.confTimer || timer == linkLayer.ackTimer;
}

// With timerLock held.
void Release(SoftTimer* timer) {
  ListRemove(&registry, timer);
  PlatFree(timer);
}

void FireLocked(SoftTimer* timer) {
  timer->refCount++;
  if (timer->callback) timer->callback(timer->context);
  timer->refCount--;
  if (!IsLinkTimer(timer)) {
    timer->refCount--;
    if (timer->refCount == 0) Release(timer);
  }
}

void* DestroyLocked(SoftTimer* timer) {
  PlatTimerKill(timer->platformId.load());
  void* context = timer->context;
  timer->refCount--;
  if (timer->refCount == 0) Release(timer);
  return context;
}

}  // namespace

bool TimerLockCreate() {
  if (PlatMutex lock = EnterLock()) {
    closePending = false;
    LeaveLock(lock);
    return true;
  }
  PlatMutex lock = PlatMutexCreate();
  if (!lock) return false;
  PlatMutex none = nullptr;
  if (!timerLock.compare_exchange_strong(none, lock)) PlatMutexClose(lock);
  return true;
}

bool TimerServiceReady() {
  // User value 0 is no record's serial, so an expiry that slips past the cancel finds nothing.
  const uint32_t id = PlatTimerSet(MAX_TIMER_CHUNK, 0, TimerExpired, 0, PLAT_TIMER_ONESHOT);
  if (id == 0) return false;
  PlatTimerKill(id);
  return true;
}

void TimerLockClose() {
  if (PlatMutex lock = EnterLock()) {
    closePending = true;
    LeaveLock(lock);
  }
}

namespace {

SoftTimer* NewTimer(uint32_t periodMs, void* context, const char* name, TimerCallback callback,
                    bool arm, uintptr_t* serial, bool* armed) {
  auto* timer = static_cast<SoftTimer*>(AllocNode(SOFT_TIMER_PAYLOAD));
  if (!timer) return nullptr;
  timer->callback = callback;
  timer->remaining.store(periodMs);
  timer->context = context;
  timer->refCount = 1;
  for (int i = 0; name && i < 6 && name[i]; ++i)
    timer->name[i] = name[i];
  timer->serial = nextSerial.fetch_add(1);
  // Copied out now: once armed and unlocked, a one-shot may fire and be released at once.
  if (serial) *serial = timer->serial;
  // Registering needs the lock; without one there is no link engine to serve.
  PlatMutex lock = EnterLock();
  if (!lock) {
    PlatFree(timer);
    return nullptr;
  }
  ListAppend(&registry, timer, true);
  // Armed under the lock: a one-shot may expire at once, and its release must wait until
  // TimerArm has stored the platform id.
  if (arm) {
    TimerArm(timer);
    if (armed) *armed = timer->platformId.load() != 0;
  }
  LeaveLock(lock);
  return timer;
}

}  // namespace

SoftTimer* TimerCreate(uint32_t periodMs, void* context, const char* name, TimerCallback callback) {
  return NewTimer(periodMs, context, name, callback, false, nullptr, nullptr);
}

SoftTimer* TimerCreateStarted(uint32_t periodMs, void* context, const char* name,
                              TimerCallback callback, uintptr_t* serial, bool* armed) {
  return NewTimer(periodMs, context, name, callback, true, serial, armed);
}

void TimerRestart(SoftTimer* timer, uint32_t periodMs) {
  TimerRestartRef(&timer, periodMs);
}

int TimerStop(SoftTimer* timer) {
  if (timer) PlatTimerKill(timer->platformId.load());
  return 1;
}

void* TimerDestroy(SoftTimer* timer) {
  PlatMutex lock = EnterLock();
  if (!lock) return nullptr;
  void* context = timer && IsLive(timer) ? DestroyLocked(timer) : nullptr;
  LeaveLock(lock);
  return context;
}

void* TimerDestroySerial(uintptr_t serial) {
  PlatMutex lock = EnterLock();
  if (!lock) return nullptr;
  SoftTimer* timer = serial ? FindSerial(serial) : nullptr;
  void* context = timer ? DestroyLocked(timer) : nullptr;
  LeaveLock(lock);
  return context;
}

void TimerRestartRef(SoftTimer* const* ref, uint32_t periodMs) {
  PlatMutex lock = EnterLock();
  if (!lock) return;
  SoftTimer* timer = ref ? *ref : nullptr;
  if (timer && IsLive(timer)) {
    timer->remaining.store(periodMs);
    TimerArm(timer);
  }
  LeaveLock(lock);
}

int TimerStopRef(SoftTimer* const* ref) {
  PlatMutex lock = EnterLock();
  if (!lock) return 1;
  SoftTimer* timer = ref ? *ref : nullptr;
  if (timer && IsLive(timer)) {
    // An arming that has neither fired (that clears platformId under this lock) nor can be
    // cancelled is being delivered now, on the one timer thread, waiting for this lock.
    const uint32_t id = timer->platformId.exchange(0);
    if (id != 0 && PlatTimerKill(id) != 0) timer->staleId = id;
  }
  LeaveLock(lock);
  return 1;
}

void* TimerDestroyRef(SoftTimer** ref) {
  PlatMutex lock = EnterLock();
  if (!lock) return nullptr;
  SoftTimer* timer = ref ? *ref : nullptr;
  void* context = nullptr;
  if (timer) {
    *ref = nullptr;
    if (IsLive(timer)) context = DestroyLocked(timer);
  }
  LeaveLock(lock);
  return context;
}

int TimerArm(SoftTimer* timer) {
  if (!timer) return 1;
  uint32_t remaining = timer->remaining.load();
  uint32_t chunk = remaining < MAX_TIMER_CHUNK ? remaining : MAX_TIMER_CHUNK;
  timer->remaining.store(remaining - chunk);
  if (chunk == 0) chunk = 1;
  uint32_t id = PlatTimerSet(chunk, 0, TimerExpired, timer->serial, PLAT_TIMER_ONESHOT);
  timer->platformId.store(id);
  if (id == 0) (void)PlatGetLastError();  // silent until armed again
  return 1;
}

void TimerExpired(uint32_t platformId, uintptr_t user) {
  // Unlike the lock-free original, the record is looked up under timerLock: it may have been
  // destroyed while this expiry was already on its way.
  PlatMutex lock = EnterLock();
  if (!lock) return;
  if (SoftTimer* timer = FindSerial(user)) {
    if (platformId != 0 && platformId == timer->staleId) {
      timer->staleId = 0;  // stopped while on its way: not the current arming's expiry
    } else if (timer->remaining.load() > 0) {
      // Cancel the arming that has just expired (not platformId, which after a restart
      // without a stop may name another arming still pending), then the next chunk.
      PlatTimerKill(platformId);
      TimerArm(timer);
    } else {
      uint32_t current = platformId;
      timer->platformId.compare_exchange_strong(current, 0);  // nothing left to cancel
      FireLocked(timer);
    }
  }
  LeaveLock(lock);
}

void TimerFire(SoftTimer* timer) {
  PlatMutex lock = EnterLock();
  if (!lock) return;
  if (timer && IsLive(timer)) FireLocked(timer);
  LeaveLock(lock);
}

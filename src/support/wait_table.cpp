#include "support/wait_table.h"

#include "support/soft_timer.h"

std::atomic<LinkedList*> waitTable{nullptr};

namespace {

// Threads that have read `waitTable` and may still use that table. A table is freed only
// once none are left, so a signal or cancel racing the teardown never locks a freed table.
std::atomic<int> tableUsers{0};

// The live table with its lock held, or none. A table read just before its teardown is
// refused once its lock is ours: the sweep has already decided every entry in it, and an
// entry added to it afterwards would never be woken.
LinkedList* LockLiveTable() {
  tableUsers.fetch_add(1);
  LinkedList* table = waitTable.load();
  if (table) {
    PlatMutexLock(table->lock);
    if (waitTable.load() == table) return table;
    PlatMutexUnlock(table->lock);
  }
  tableUsers.fetch_sub(1);
  return nullptr;
}

void UnlockTable(LinkedList* table) {
  PlatMutexUnlock(table->lock);
  tableUsers.fetch_sub(1);
}

void FreeTable(LinkedList* table) {
  while (tableUsers.load() != 0)
    PlatYield();
  ListDestroy(table, false);
}

// With the table's lock held.
WaitEntry* FindLocked(LinkedList* table, uint16_t id, uint8_t keyLength, const void* key) {
  if (keyLength != 0 && !key) return nullptr;
  for (void* node = table->head; node; node = ListNext(table, node)) {
    auto* entry = static_cast<WaitEntry*>(node);
    if (entry->id == id && entry->keyLength == keyLength &&
        (keyLength == 0 || PlatBytesEqual(entry->key, key, keyLength))) {
      return entry;
    }
  }
  return nullptr;
}

bool ContainsLocked(LinkedList* table, const WaitEntry* entry) {
  for (void* node = table->head; node; node = ListNext(table, node)) {
    if (node == entry) return true;
  }
  return false;
}

// Ends the entry's wait, as a time-out when `timedOut`, with the table's lock held. A blocked
// waiter is woken (its state says time-out or stays waiting, so its wait returns 2 or 1); one
// that has not blocked yet gets the final state and will not block.
int EndWaitLocked(WaitEntry* entry, bool timedOut) {
  if (entry->state > 0) {
    if (timedOut) entry->state = WAIT_TIMED_OUT;
    PlatEventSet(entry->event);
    return WAIT_RESULT_ANSWERED;
  }
  entry->state = timedOut ? WAIT_TIMED_OUT : WAIT_ANSWERED;
  return timedOut ? WAIT_NOT_BLOCKED_TIMED_OUT : WAIT_NOT_BLOCKED;
}

// Marks the entry waiting and blocks unless something has already ended it; then reads the
// outcome.
int BlockOn(WaitEntry* entry) {
  LinkedList* table = entry->table;
  PlatMutexLock(table->lock);
  bool block = entry->state >= 0;
  if (block) entry->state = WAIT_WAITING;
  PlatMutexUnlock(table->lock);
  if (block) PlatEventWait(entry->event);
  PlatMutexLock(table->lock);
  int result = entry->state == WAIT_TIMED_OUT ? WAIT_RESULT_TIMED_OUT : WAIT_RESULT_ANSWERED;
  PlatMutexUnlock(table->lock);
  return result;
}

// Removes the entry from the table it was registered in, releases it, and frees that table
// when it has been torn down and this was its last entry.
void RemoveAndRelease(WaitEntry* entry) {
  LinkedList* table = entry->table;
  PlatMutexLock(table->lock);
  ListRemove(table, entry);
  bool lastOfDetached = ListCount(table) == 0 && waitTable.load() != table;
  PlatMutexUnlock(table->lock);
  PlatEventClose(entry->event);
  PlatFree(entry->key);
  PlatFree(entry);
  if (lastOfDetached) FreeTable(table);
}

}  // namespace

bool WaitTableCreate() {
  if (waitTable.load()) return true;
  LinkedList* table = ListCreate(WAIT_ENTRY_LINK_OFFSET, false);
  if (!table) return false;
  LinkedList* none = nullptr;
  if (!waitTable.compare_exchange_strong(none, table)) ListDestroy(table, false);
  return true;
}

void WaitTableDestroy() {
  // Taken like any other user, so that a second teardown racing this one finds the table
  // gone instead of locking it after it has been freed.
  LinkedList* table = LockLiveTable();
  if (!table) return;
  // Detached under the lock, so a waiter removing its entry sees either the live table (and
  // leaves the freeing to us) or the detached one (and frees it if it is the last).
  waitTable.store(nullptr);
  for (void* node = table->head; node; node = ListNext(table, node)) {
    auto* entry = static_cast<WaitEntry*>(node);
    if (entry->state > 0) {
      PlatEventSet(entry->event);
    } else {
      entry->state = WAIT_ANSWERED;
    }
  }
  // Entries stay with their waiters, which still remove and release them.
  bool empty = ListCount(table) == 0;
  UnlockTable(table);
  if (empty) FreeTable(table);
}

WaitEntry* WaitFind(uint16_t id, uint8_t keyLength, const void* key) {
  LinkedList* table = LockLiveTable();
  if (!table) return nullptr;
  WaitEntry* entry = FindLocked(table, id, keyLength, key);
  UnlockTable(table);
  return entry;
}

WaitEntry* WaitRegister(uint16_t id, uint8_t keyLength, const void* key, void* result) {
  if (keyLength != 0 && !key) return nullptr;
  auto* entry = static_cast<WaitEntry*>(AllocNode(WAIT_ENTRY_LINK_OFFSET));
  if (!entry) return nullptr;
  entry->event = PlatEventCreate();
  if (keyLength != 0) {
    entry->key = static_cast<uint8_t*>(PlatAlloc(keyLength));
    if (entry->key) PlatCopyBytes(entry->key, key, keyLength);
  }
  entry->result = result;
  entry->id = id;
  entry->keyLength = keyLength;
  entry->state = WAIT_REGISTERED;
  bool added = false;
  if (entry->event && (keyLength == 0 || entry->key)) {
    // The duplicate check and the append are one step, so two registrations of one
    // identifier and key cannot both succeed.
    if (LinkedList* table = LockLiveTable()) {
      if (!FindLocked(table, id, keyLength, key)) {
        entry->table = table;
        ListAppend(table, entry, true);
        added = true;
      }
      UnlockTable(table);
    }
  }
  if (added) return entry;
  PlatEventClose(entry->event);
  PlatFree(entry->key);
  PlatFree(entry);
  return nullptr;
}

int WaitSignal(uint16_t id, uint8_t keyLength, const void* key, uint32_t answerLength,
               const void* answer) {
  LinkedList* table = LockLiveTable();
  if (!table) return WAIT_NO_ENTRY;
  int code = WAIT_NO_ENTRY;
  if (WaitEntry* entry = FindLocked(table, id, keyLength, key)) {
    if (entry->result && answer && entry->result != answer) {
      PlatCopyBytes(entry->result, answer, answerLength);
    }
    code = EndWaitLocked(entry, false);
  }
  UnlockTable(table);
  return code;
}

int WaitCancel(WaitEntry* entry, bool timedOut) {
  if (!entry) return WAIT_NO_ENTRY_GIVEN;
  LinkedList* table = LockLiveTable();
  if (!table) return WAIT_NO_ENTRY;
  int code = WAIT_NO_ENTRY;
  // By identity: the entry may be gone already (a late time-out). One in a table that has
  // been torn down is not found either (refused above): the sweep has decided its result.
  if (ContainsLocked(table, entry)) code = EndWaitLocked(entry, timedOut);
  UnlockTable(table);
  return code;
}

int WaitForEntry(WaitEntry* entry) {
  if (!entry) return WAIT_RESULT_NONE;
  int result = BlockOn(entry);
  RemoveAndRelease(entry);
  return result;
}

int WaitWithTimeout(WaitEntry* entry, uint32_t timeoutMs) {
  if (!entry) return WAIT_RESULT_NONE;
  uintptr_t serial = 0;
  bool armed = false;
  SoftTimer* timer = TimerCreateStarted(timeoutMs, entry, "WaitTO", OnWaitTimeout, &serial, &armed);
  if (timer && !armed) {
    // A timer the platform refused to arm never fires, and the wait would never end.
    TimerDestroySerial(serial);
    timer = nullptr;
  }
  if (!timer) {
    // No bound can be kept: fail at once unless an answer is already there.
    LinkedList* table = entry->table;
    PlatMutexLock(table->lock);
    if (entry->state == WAIT_REGISTERED) entry->state = WAIT_TIMED_OUT;
    PlatMutexUnlock(table->lock);
  }
  int result = BlockOn(entry);
  // The timer goes before the entry, so its callback never meets a released entry. By serial:
  // it may have fired and released itself already, and its address may be in use again.
  if (timer) TimerDestroySerial(serial);
  RemoveAndRelease(entry);
  return result;
}

void OnWaitTimeout(void* entry) {
  if (entry) WaitCancel(static_cast<WaitEntry*>(entry), true);
}

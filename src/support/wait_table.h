// The wait table: a thread registers an identifier and optional key, starts whatever will
// answer, and blocks until another thread signals that identifier and key, a time-out
// expires, or the table is torn down.
//
// The table is one LinkedList with a lock, reached through the process-wide `waitTable`,
// created and destroyed by the link engine. The lock guards the list and every entry's
// `state`, is held for one operation's own steps only and never while blocking. Lock order:
// timerLock before the table's lock (OnWaitTimeout runs under timerLock).
//
// Entry lifetime: from WaitRegister until its waiter's WaitForEntry (or WaitWithTimeout)
// removes it and releases its event, key copy and record. The result buffer stays the
// waiter's; it must hold any answer its answerer sends.
//
// Teardown: WaitTableDestroy wakes or marks every entry but leaves them to their waiters; the
// table record and its lock live on until the last such waiter has removed its entry. So a
// waiter between registration and the end of its wait never touches freed memory, and every
// entry is released once, by its waiter. (Entries whose waiters never wait stay allocated.)
#pragma once

#include <atomic>
#include <cstdint>

#include "support/linked_list.h"
#include "support/platform.h"

enum WaitState : int8_t {
  WAIT_REGISTERED = 0,
  WAIT_WAITING = 1,     // the waiter is blocked on `event`, or about to block
  WAIT_ANSWERED = -1,   // ended before blocking: answered, cancelled, or swept by teardown
  WAIT_TIMED_OUT = -2,  // the time-out expired
};

// Result codes.
constexpr int WAIT_RESULT_NONE = 0;             // WaitForEntry: no entry given
constexpr int WAIT_RESULT_ANSWERED = 1;         // woken, or answered/cancelled before blocking
constexpr int WAIT_RESULT_TIMED_OUT = 2;        // timed out
constexpr int WAIT_NOT_BLOCKED = -1;            // Signal/Cancel: waiter had not blocked yet
constexpr int WAIT_NOT_BLOCKED_TIMED_OUT = -2;  // Cancel with time-out: not blocked yet
constexpr int WAIT_NO_ENTRY = -5;               // no such entry in the table
constexpr int WAIT_NO_ENTRY_GIVEN = -6;         // Cancel: none given

struct WaitEntry {
  PlatEvent event;  // auto-reset; the waiter blocks on it
  uint8_t* key;     // private copy; none when keyLength is 0
  void* result;     // the waiter's result buffer, may be none
  // The table the entry was registered in; removal goes there even after teardown.
  LinkedList* table;
  uint16_t id;
  uint8_t keyLength;
  int8_t state;  // WaitState; read and written under the table's lock only
};

constexpr uint16_t WAIT_ENTRY_LINK_OFFSET = sizeof(WaitEntry);

// The table, or none while the link engine is stopped.
extern std::atomic<LinkedList*> waitTable;

// Creates the table (a second create keeps the existing one). False when it cannot be made.
bool WaitTableCreate();
// Wakes every blocked waiter (its wait returns 1), marks every other entry answered, and
// detaches the table; see Teardown above. With no table, nothing.
void WaitTableDestroy();

// The first entry with this identifier and key, or none.
WaitEntry* WaitFind(uint16_t id, uint8_t keyLength, const void* key);
// A new WAIT_REGISTERED entry at the tail; none when the identifier and key are already
// registered, when there is no table, or when the entry, its event or its key copy cannot be
// allocated (nothing is left behind then).
WaitEntry* WaitRegister(uint16_t id, uint8_t keyLength, const void* key, void* result);
// Answers the entry: copies `answerLength` answer bytes into its result buffer (when both
// exist and are not the same memory) and wakes it. 1 when the waiter was blocked, -1 when it
// had not blocked yet (its wait returns 1 at once), -5 when nothing matches.
int WaitSignal(uint16_t id, uint8_t keyLength, const void* key, uint32_t answerLength,
               const void* answer);
// Ends the entry's wait, as a time-out when `timedOut`. 1 when the waiter was blocked (its
// wait returns 2 with the flag, 1 without), -2 / -1 when it had not blocked yet, -5 when the
// entry is not in the table, -6 when none is given.
int WaitCancel(WaitEntry* entry, bool timedOut);
// Blocks without a limit unless the entry has already ended, then removes and releases it.
// 2 when timed out, 1 otherwise, 0 when no entry is given.
int WaitForEntry(WaitEntry* entry);
// WaitForEntry bounded by a "WaitTO" timer of `timeoutMs`. When the timer cannot be created
// or armed the wait does not block: an entry nothing has reached yet ends as timed out (2).
int WaitWithTimeout(WaitEntry* entry, uint32_t timeoutMs);
// The "WaitTO" callback: WaitCancel as a time-out.
void OnWaitTimeout(void* entry);

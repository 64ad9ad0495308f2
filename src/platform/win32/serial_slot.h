// The serial device's handle table and overlapped operations, shared by serial.cpp (the
// device calls) and serial_wait.cpp (the event wait).
//
// Handles index a small table (slot + generation), so a stale handle fails with
// ERROR_INVALID_HANDLE; every call holds the slot through an in-use count (Use) and the close
// waits for the count to drop to zero before the device handle goes. Each call starts its own
// overlapped operation and waits for it (Complete) together with the close event and a waker
// of its kind (event wait, read, write) that a mask change or a purge abort sets. Each kind is
// meant for one thread at a time, as the transport uses them (Rx thread: wait and read; FSM
// thread: write).
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "support/platform.h"

namespace bcsp_win32::serial {

constexpr size_t kSlotCount = 32;
constexpr unsigned kIndexBits = 6;  // slot index + 1, never 0
constexpr uintptr_t kIndexMask = (uintptr_t{1} << kIndexBits) - 1;
// Generations stay below the top bit, so a handle is never PLAT_SERIAL_NONE.
constexpr uintptr_t kGenerationMask = ~uintptr_t{0} >> (kIndexBits + 1);

static_assert(kSlotCount <= kIndexMask, "slot index must fit its bits");

inline void Fail(DWORD code) {
  PlatSetLastError(code);
}

inline void CloseIfSet(HANDLE* handle) {
  if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
  *handle = nullptr;
}

// Wakes a blocked call of one kind. `seq` tells the woken call whether the wake-up was meant
// for it or came before it began (then the call finds the same number and goes on waiting).
struct Waker {
  HANDLE event = nullptr;  // auto-reset
  std::atomic<uint32_t> seq{0};

  void Signal() {
    seq.fetch_add(1);
    SetEvent(event);
  }
};

struct Slot {
  // Guarded by Table::lock.
  bool used = false;
  bool closing = false;
  uint32_t users = 0;
  uintptr_t generation = 0;

  // Fixed while the slot is in use.
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE lock = nullptr;        // the named object that keeps out a second opener
  HANDLE closeEvent = nullptr;  // manual-reset, set once at close
  Waker eventWake;
  Waker readWake;
  Waker writeWake;

  std::atomic<uint32_t> mask{0};

  std::mutex stateLock;  // guards the fields below, and the driver's time-outs
  PortTimeouts timeouts{};
  DWORD keptErrors = 0;  // CE_ bits seen by a queue look-up, for the next clear-error
  bool stashed = false;  // a byte that the event wait's one-byte read took
  uint8_t stash = 0;
};

struct Table {
  std::mutex lock;
  std::condition_variable idle;
  Slot slots[kSlotCount];
};

Table& Slots();
// The slot a handle names, or nullptr; with Table::lock held.
Slot* FindLocked(Table& t, PlatSerial port);

// Holds a slot for the length of one call; false when the handle names no open device (the
// last-error code is then ERROR_INVALID_HANDLE).
class Use {
 public:
  explicit Use(PlatSerial port);
  // Keeps the call's last-error code: the lock and the wake-up of the close may change it.
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  explicit operator bool() const { return slot_ != nullptr; }
  Slot& operator*() const { return *slot_; }

 private:
  Slot* slot_ = nullptr;
};

// One overlapped operation: its OVERLAPPED record and completion event, which must outlive
// the operation (Complete always waits for the end).
struct Operation {
  OVERLAPPED ov{};
  Operation() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Operation() {
    const uint32_t code = PlatGetLastError();
    CloseIfSet(&ov.hEvent);
    PlatSetLastError(code);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  explicit operator bool() const { return ov.hEvent != nullptr; }
};

// Why an operation ended.
enum class End { Done, Closed, Aborted, TimedOut };

struct Outcome {
  End end = End::Done;
  bool ok = false;  // the driver's result for the operation
  DWORD bytes = 0;
  DWORD error = 0;  // when !ok
};

// Waits for an operation begun on the slot's device (`begun` being the BOOL its start call
// returned) until it completes, the close, a signal of `waker` newer than `startSeq`, or
// `limitMs` (INFINITE for none). Anything but completion cancels the operation; either way
// it has ended when this returns.
Outcome Complete(Slot& s, Operation& op, BOOL begun, Waker& waker, uint32_t startSeq,
                 DWORD limitMs);

// The driver's queue counts. Error flags that ClearCommError resets on the way are kept for
// the next PlatSerialClearError.
bool QueueState(Slot& s, COMSTAT* stat);

// The byte the event wait's one-byte read took (serial_wait.cpp), if one is kept.
bool TakeStash(Slot& s, uint8_t* byte);
bool HasStash(Slot& s);

PortTimeouts TimeoutsOf(Slot& s);

}  // namespace bcsp_win32::serial

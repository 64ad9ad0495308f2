// The serial device's handle table and overlapped operations, shared by serial.cpp (the
// device calls) and serial_wait.cpp (the event wait).
//
// Handles index a small table (slot + generation, platform/common/handle_table.h), so a stale
// handle fails with ERROR_INVALID_HANDLE; every call holds the slot through an in-use count
// (Use) and the close waits for the count to drop to zero before the device handle goes. Each call
// starts its own overlapped operation and waits for it (Complete) together with the close event and
// a waker of its kind (event wait, read, write) that a mask change or a purge abort sets. Each kind
// is meant for one thread at a time, as the transport uses them (Rx thread: wait and read; FSM
// thread: write).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/common/handle_table.h"
#include "support/platform.h"

namespace bcsp_win32::serial {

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

// One open device; the table keeps which slots are open and who uses them.
struct Slot {
  // Fixed while the slot is in use.
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE lock = nullptr;        // the named object that keeps out a second opener
  HANDLE closeEvent = nullptr;  // manual-reset, set once at close
  Waker eventWake;
  Waker readWake;
  Waker writeWake;

  std::atomic<uint32_t> mask{0};

  PlatLock stateLock;  // guards the fields below, and the driver's time-outs
  PortTimeouts timeouts{};
  DWORD keptErrors = 0;  // CE_ bits seen by a queue look-up, for the next clear-error
  bool stashed = false;  // a byte that the event wait's one-byte read took
  uint8_t stash = 0;
};

using Table = bcsp_platform::HandleTable<Slot>;

Table& Slots();

// Holds a slot for the length of one call; false when the handle names no open device (the
// last-error code is then ERROR_INVALID_HANDLE).
class Use {
 public:
  explicit Use(PlatSerial port);
  // Keeps the call's last-error code: the lock and the wake-up of the close may change it.
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  explicit operator bool() const { return static_cast<bool>(hold_); }
  Slot& operator*() const { return *hold_; }

 private:
  Table::Hold hold_;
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

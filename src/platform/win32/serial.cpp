// Serial device on a Win32 COM port (CreateFileW on \\.\COMn), opened for overlapped I/O.
//
// A synchronous COM handle lets one I/O through at a time, so the Rx thread's event wait would
// hold up every write of the FSM thread. With FILE_FLAG_OVERLAPPED each call starts its own
// operation and waits for it, together with the close event and a waker of its kind (event
// wait, read, write) that a mask change or a purge abort sets; each call is released at once
// by the close and by what is meant for it. Each kind is meant for one thread at a time, as
// the transport uses them (Rx thread: wait and read; FSM thread: write).
//
// Handles index a small table (slot + generation), so a stale handle fails with
// ERROR_INVALID_HANDLE; every call holds the slot through an in-use count and the close
// waits for the count to drop to zero before the device handle goes. A call that the close
// releases fails with ERROR_OPERATION_ABORTED (the event wait with *events 0); one that a
// purge abort releases succeeds with what it has done so far.
//
// Read and write time-outs are the driver's (SetCommTimeouts); each wait is also bounded by
// the time-outs plus a margin, after which the operation is cancelled and counts as timed out,
// so a driver that does not keep its time-outs cannot hold a call for ever. Two read modes are
// carried out here from the driver's queue count instead, because Wine 8.0 does not keep them
// on an overlapped handle (the read stays pending until bytes come): MAXDWORD/0/0 (what is
// there, at once) and MAXDWORD/MAXDWORD/c (wait at most c for the first byte, then what is
// there). Wine also ends a timed-out transfer with ERROR_TIMEOUT where Windows reports success
// with a short count; both count as the time-out.
//
// The event wait and Wine. Wine carries out WaitCommEvent by polling the Unix tty for modem
// status (TIOCMGET) and line counters (TIOCGICOUNT). A pseudo-terminal supports neither, so on
// a port that Wine maps to a pty every wait that does not find bytes already queued ends a
// millisecond or two later with STATUS_CANCELLED (ERROR_OPERATION_ABORTED) and no event bits;
// with bytes queued it completes at once with EV_RXCHAR. Retrying would turn the Rx thread's
// wait into a loop at a thousand turns a second. So a wake without bits that neither a mask
// change, an abort nor the close explains asks the driver how many bytes are queued
// (ClearCommError's cbInQue) and reports EV_RXCHAR when there are any; when there are none,
// and the mask asks for received characters, the wait goes on as an overlapped read of one
// byte with no read time-out, which blocks in the driver until a byte arrives. The byte is
// kept and handed out first by the next read (or dropped by a receive purge, as queued bytes
// would be). Breaks and line errors cannot be seen while the driver's own wait fails; a pty
// has neither. On Windows a driver wait ends without bits only through a mask change, so the
// fall-back is never taken there.
//
// Exclusive access: Windows refuses a second CreateFileW of a COM port; Wine does not. A
// named object per device (see SerialLockName) keeps out a second opener through this
// backend, in any process, on both.
//
// Purge: a transmit-clear (4, so also 12) without the abort bit first lets the driver's
// transmit queue drain, at most the write total time-out constant and never more than
// 1000 ms (1000 ms too when the constant is 0), and discards output only if bytes are still
// queued then. On Windows a completed write has mostly left the port already; under Wine it
// has only reached the Unix tty, whose flush would throw away, on a pty, the bytes the peer
// has not read yet (the HCI reset written just before the close). An abort (15) discards at
// once.
//
// Line errors: ClearCommError resets the driver's error flags, so the flags seen while the
// queue is looked at are kept and reported by the next PlatSerialClearError.
//
// Last-error codes are Win32 codes; 0 from a failed open means the device does not exist.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "platform/win32/serial_map.h"
#include "support/platform.h"

static_assert(SERIAL_EV_RXCHAR == EV_RXCHAR && SERIAL_EV_BREAK == EV_BREAK &&
                  SERIAL_EV_ERR == EV_ERR,
              "the seam's event bits are the Win32 ones");
static_assert(SERIAL_PURGE_TXABORT == PURGE_TXABORT && SERIAL_PURGE_RXABORT == PURGE_RXABORT &&
                  SERIAL_PURGE_TXCLEAR == PURGE_TXCLEAR && SERIAL_PURGE_RXCLEAR == PURGE_RXCLEAR,
              "the seam's purge actions are the Win32 ones");

namespace {

constexpr size_t kSlotCount = 32;
constexpr unsigned kIndexBits = 6;  // slot index + 1, never 0
constexpr uintptr_t kIndexMask = (uintptr_t{1} << kIndexBits) - 1;
// Generations stay below the top bit, so a handle is never PLAT_SERIAL_NONE.
constexpr uintptr_t kGenerationMask = ~uintptr_t{0} >> (kIndexBits + 1);
// How far past its time-outs a transfer may run before it is cancelled.
constexpr DWORD kBoundMarginMs = 500;
// A transmit-clear purge waits this long at most for the transmit queue to drain, looking
// at it this often.
constexpr DWORD kDrainLimitMs = 1000;
constexpr DWORD kDrainPollMs = 2;

static_assert(kSlotCount <= kIndexMask, "slot index must fit its bits");

void Fail(DWORD code) {
  PlatSetLastError(code);
}

void CloseIfSet(HANDLE* handle) {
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

Table& Slots() {
  static Table table;
  return table;
}

Slot* FindLocked(Table& t, PlatSerial port) {
  if (port == 0 || port == PLAT_SERIAL_NONE) return nullptr;
  const uintptr_t index = (port & kIndexMask) - 1;
  if (index >= kSlotCount) return nullptr;
  Slot& s = t.slots[index];
  if (!s.used || s.closing || s.generation != (port >> kIndexBits)) return nullptr;
  return &s;
}

// Holds a slot for the length of one call.
class Use {
 public:
  explicit Use(PlatSerial port) {
    Table& t = Slots();
    std::lock_guard<std::mutex> guard(t.lock);
    slot_ = FindLocked(t, port);
    if (slot_ != nullptr) {
      ++slot_->users;
    } else {
      Fail(ERROR_INVALID_HANDLE);
    }
  }
  // Keeps the call's last-error code: the lock and the wake-up of the close may change it.
  ~Use() {
    if (slot_ == nullptr) return;
    const uint32_t code = PlatGetLastError();
    {
      Table& t = Slots();
      std::lock_guard<std::mutex> guard(t.lock);
      if (--slot_->users == 0 && slot_->closing) t.idle.notify_all();
    }
    PlatSetLastError(code);
  }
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
                 DWORD limitMs) {
  Outcome out;
  if (!begun) {
    const DWORD started = GetLastError();
    if (started != ERROR_IO_PENDING) {
      out.error = started;
      return out;
    }
    const ULONGLONG deadline = limitMs == INFINITE ? 0 : GetTickCount64() + limitMs;
    for (;;) {
      DWORD wait = INFINITE;
      if (limitMs != INFINITE) {
        const ULONGLONG now = GetTickCount64();
        wait = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
      }
      const HANDLE handles[3] = {op.ov.hEvent, s.closeEvent, waker.event};
      const DWORD woke = WaitForMultipleObjects(3, handles, FALSE, wait);
      if (woke == WAIT_OBJECT_0) break;
      if (woke == WAIT_OBJECT_0 + 2 && waker.seq.load() == startSeq) continue;  // not ours
      if (woke == WAIT_OBJECT_0 + 1) {
        out.end = End::Closed;
      } else if (woke == WAIT_OBJECT_0 + 2) {
        out.end = End::Aborted;
      } else {
        out.end = End::TimedOut;  // also WAIT_FAILED: end the operation rather than wait on
      }
      CancelIoEx(s.handle, &op.ov);
      break;
    }
  }
  out.ok = GetOverlappedResult(s.handle, &op.ov, &out.bytes, TRUE) != FALSE;
  if (!out.ok) out.error = GetLastError();
  return out;
}

// A time-out reported as an error by the driver (Windows completes a timed-out transfer
// successfully with a short count; Wine has been seen to report the status).
bool IsTimeout(DWORD error) {
  return error == ERROR_TIMEOUT || error == WAIT_TIMEOUT || error == ERROR_SEM_TIMEOUT ||
         error == ERROR_COUNTER_TIMEOUT;
}

// Ends a transfer call from its outcome: what the close released fails, what an abort, a
// time-out or a driver-side abort ended succeeds with the bytes done; other failures fail
// unless some bytes were moved (the error then shows on the next call).
bool FinishTransfer(const Outcome& out, uint32_t already, uint32_t* done) {
  *done = already + out.bytes;
  if (out.end == End::Closed) {
    Fail(ERROR_OPERATION_ABORTED);
    return false;
  }
  if (out.ok || out.end != End::Done || out.error == ERROR_OPERATION_ABORTED ||
      IsTimeout(out.error) || *done != 0) {
    return true;
  }
  Fail(out.error);
  return false;
}

// The driver's queue counts. Error flags that ClearCommError resets on the way are kept for
// the next PlatSerialClearError.
bool QueueState(Slot& s, COMSTAT* stat) {
  DWORD errors = 0;
  if (!ClearCommError(s.handle, &errors, stat)) return false;
  if (errors != 0) {
    std::lock_guard<std::mutex> guard(s.stateLock);
    s.keptErrors |= errors;
  }
  return true;
}

bool TakeStash(Slot& s, uint8_t* byte) {
  std::lock_guard<std::mutex> guard(s.stateLock);
  if (!s.stashed) return false;
  *byte = s.stash;
  s.stashed = false;
  return true;
}

bool HasStash(Slot& s) {
  std::lock_guard<std::mutex> guard(s.stateLock);
  return s.stashed;
}

PortTimeouts TimeoutsOf(Slot& s) {
  std::lock_guard<std::mutex> guard(s.stateLock);
  return s.timeouts;
}

// The arguments every transfer checks: a count out, and a buffer unless nothing is asked.
bool TransferArgumentsOk(const void* buffer, uint32_t count, uint32_t* done) {
  if (done == nullptr || (buffer == nullptr && count != 0)) {
    Fail(ERROR_INVALID_PARAMETER);
    return false;
  }
  *done = 0;
  return true;
}

DWORD WithMargin(DWORD boundMs) {
  return boundMs >= INFINITE - kBoundMarginMs ? INFINITE : boundMs + kBoundMarginMs;
}

enum class ByteWait { Got, Closed, Aborted, Failed };

// The event wait's fall-back (see the top of this file): an overlapped read of one byte with
// the read time-outs off, so it blocks in the driver until a byte comes. The configured
// time-outs are put back before it returns. A read that the driver ends without a byte (a
// purge abort from elsewhere) reads as Aborted too.
ByteWait WaitForByte(Slot& s, uint32_t startSeq) {
  Operation op;
  if (!op) return ByteWait::Failed;
  COMMTIMEOUTS wait{};
  {
    std::lock_guard<std::mutex> guard(s.stateLock);
    wait = bcsp_win32::CommTimeoutsOf(s.timeouts);
    wait.ReadIntervalTimeout = 0;
    wait.ReadTotalTimeoutMultiplier = 0;
    wait.ReadTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(s.handle, &wait)) return ByteWait::Failed;
  }
  uint8_t byte = 0;
  const BOOL begun = ReadFile(s.handle, &byte, 1, nullptr, &op.ov);
  const Outcome out = Complete(s, op, begun, s.eventWake, startSeq, INFINITE);
  const DWORD saved = GetLastError();
  bool restored = false;
  {
    std::lock_guard<std::mutex> guard(s.stateLock);
    COMMTIMEOUTS configured = bcsp_win32::CommTimeoutsOf(s.timeouts);
    restored = SetCommTimeouts(s.handle, &configured) != FALSE;
    // A byte that came as the wait was released is kept all the same.
    if (out.bytes == 1) {
      s.stash = byte;
      s.stashed = true;
    }
  }
  if (out.end == End::Closed) return ByteWait::Closed;
  if (!restored) return ByteWait::Failed;
  if (out.bytes == 1) return ByteWait::Got;
  if (out.end == End::Aborted || out.error == ERROR_OPERATION_ABORTED || out.ok) {
    return ByteWait::Aborted;
  }
  SetLastError(out.error != 0 ? out.error : saved);
  return ByteWait::Failed;
}

// Reads what the driver holds, at most up to `count` bytes in all with the `already` bytes
// at the front of `out`, without waiting for more.
bool ReadQueued(Slot& s, uint8_t* out, uint32_t already, uint32_t count, uint32_t startSeq,
                uint32_t* got) {
  *got = already;
  if (already == count) return true;
  COMSTAT stat{};
  if (!QueueState(s, &stat)) {
    if (already != 0) return true;  // the error shows on the next call
    Fail(GetLastError());
    return false;
  }
  if (stat.cbInQue == 0) return true;
  Operation op;
  if (!op) return already != 0;
  const uint32_t ask = std::min<uint32_t>(count - already, stat.cbInQue);
  const BOOL begun = ReadFile(s.handle, out + already, ask, nullptr, &op.ov);
  return FinishTransfer(Complete(s, op, begun, s.readWake, startSeq, kBoundMarginMs), already, got);
}

}  // namespace

PlatSerial PlatSerialOpen(const wchar_t* name) {
  if (name == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return PLAT_SERIAL_NONE;
  }
  std::wstring path;
  std::wstring lockName;
  try {
    path = bcsp_win32::SerialDevicePath(name);
    lockName = bcsp_win32::SerialLockName(path);
  } catch (const std::bad_alloc&) {
    Fail(ERROR_NOT_ENOUGH_MEMORY);  // not 0: the device may well exist
    return PLAT_SERIAL_NONE;
  }
  if (path.empty()) {
    Fail(0);
    return PLAT_SERIAL_NONE;
  }
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // 0 tells the caller the device does not exist; every other reason keeps its code.
    Fail(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : err);
    return PLAT_SERIAL_NONE;
  }

  DWORD err = 0;
  HANDLE lock = nullptr;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) {
    err = GetLastError();  // a file or device that is no serial port
    if (err == 0) err = ERROR_INVALID_HANDLE;
  } else {
    lock = CreateEventW(nullptr, TRUE, FALSE, lockName.c_str());
    if (lock != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
      err = ERROR_ACCESS_DENIED;  // what Windows itself answers a second opener
    }
    // Without the object (no right to the name) Windows' own exclusion still holds.
  }
  if (err == 0) {
    // A raw byte line: nothing discarded or replaced, no abort on errors, input taken whatever
    // DSR says. Baud rate, framing and flow control stay until the line state is set.
    dcb.fBinary = TRUE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDsrSensitivity = FALSE;
    COMMTIMEOUTS none{};  // matches the record a fresh slot holds
    if (!SetCommState(handle, &dcb) || !SetCommTimeouts(handle, &none) || !SetCommMask(handle, 0)) {
      err = GetLastError();
    }
  }
  HANDLE events[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < 4 && err == 0; ++i) {
    // The close event stays set once set (manual reset); the wakers release one wait each.
    events[i] = CreateEventW(nullptr, i == 0, FALSE, nullptr);
    if (events[i] == nullptr) err = GetLastError();
  }

  Table& t = Slots();
  std::unique_lock<std::mutex> guard(t.lock);
  Slot* slot = nullptr;
  if (err == 0) {
    for (Slot& s : t.slots) {
      if (!s.used) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) err = ERROR_TOO_MANY_OPEN_FILES;
  }
  if (err != 0) {
    guard.unlock();
    for (HANDLE& e : events)
      CloseIfSet(&e);
    CloseIfSet(&lock);
    CloseHandle(handle);
    Fail(err);
    return PLAT_SERIAL_NONE;
  }
  slot->generation = (slot->generation + 1) & kGenerationMask;
  if (slot->generation == 0) slot->generation = 1;
  slot->used = true;
  slot->closing = false;
  slot->users = 0;
  slot->handle = handle;
  slot->lock = lock;
  slot->closeEvent = events[0];
  slot->eventWake.event = events[1];
  slot->readWake.event = events[2];
  slot->writeWake.event = events[3];
  slot->mask.store(0);
  {
    std::lock_guard<std::mutex> state(slot->stateLock);
    slot->timeouts = PortTimeouts{};
    slot->keptErrors = 0;
    slot->stashed = false;
  }
  const uintptr_t index = static_cast<uintptr_t>(slot - t.slots);
  return (slot->generation << kIndexBits) | (index + 1);
}

bool PlatSerialClose(PlatSerial port) {
  Table& t = Slots();
  std::unique_lock<std::mutex> guard(t.lock);
  Slot* s = FindLocked(t, port);
  if (s == nullptr) {
    Fail(ERROR_INVALID_HANDLE);
    return false;
  }
  // From here on no call can take the slot; the ones inside are woken and waited for. Each
  // cancels its own operation, so none is left on the device when its handle goes.
  s->closing = true;
  SetEvent(s->closeEvent);
  t.idle.wait(guard, [s] { return s->users == 0; });
  guard.unlock();

  // Failures while releasing are ignored: the handle is gone either way.
  CloseHandle(s->handle);
  s->handle = INVALID_HANDLE_VALUE;
  CloseIfSet(&s->lock);
  CloseIfSet(&s->closeEvent);
  CloseIfSet(&s->eventWake.event);
  CloseIfSet(&s->readWake.event);
  CloseIfSet(&s->writeWake.event);

  guard.lock();
  s->used = false;
  s->closing = false;
  return true;
}

bool PlatSerialSetQueues(PlatSerial port, uint32_t rxSize, uint32_t txSize) {
  Use use(port);
  if (!use) return false;
  if (!SetupComm((*use).handle, rxSize, txSize)) {
    Fail(GetLastError());
    return false;
  }
  return true;
}

bool PlatSerialGetLineState(PlatSerial port, SerialLineState* state) {
  if (state == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return false;
  }
  Use use(port);
  if (!use) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState((*use).handle, &dcb)) {
    Fail(GetLastError());
    return false;
  }
  bcsp_win32::LineStateFromDcb(dcb, state);
  return true;
}

bool PlatSerialSetLineState(PlatSerial port, const SerialLineState* state) {
  if (state == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return false;
  }
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  std::lock_guard<std::mutex> guard(s.stateLock);  // one read-modify-write at a time
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(s.handle, &dcb)) {
    Fail(GetLastError());
    return false;
  }
  if (!bcsp_win32::ApplyLineState(*state, &dcb)) {
    Fail(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!SetCommState(s.handle, &dcb)) {
    Fail(GetLastError());
    return false;
  }
  return true;
}

bool PlatSerialSetTimeouts(PlatSerial port, const PortTimeouts* timeouts) {
  if (timeouts == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return false;
  }
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  std::lock_guard<std::mutex> guard(s.stateLock);
  COMMTIMEOUTS comm = bcsp_win32::CommTimeoutsOf(*timeouts);
  if (!SetCommTimeouts(s.handle, &comm)) {
    Fail(GetLastError());
    return false;
  }
  s.timeouts = *timeouts;
  return true;
}

bool PlatSerialSetEventMask(PlatSerial port, uint32_t mask) {
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  s.mask.store(mask);
  // Counted before the driver hears of it: a driver wait that the new mask ends without bits
  // is then seen as released by the change, not as Wine's empty wake.
  s.eventWake.seq.fetch_add(1);
  const bool set = SetCommMask(s.handle, mask) != FALSE;
  const DWORD err = GetLastError();
  SetEvent(s.eventWake.event);
  if (!set) Fail(err);
  return set;
}

bool PlatSerialWaitEvent(PlatSerial port, uint32_t* events) {
  if (events == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return false;
  }
  *events = 0;
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  const uint32_t startSeq = s.eventWake.seq.load();
  const uint32_t mask = s.mask.load();
  const bool wantRx = (mask & SERIAL_EV_RXCHAR) != 0;
  auto released = [&] { return s.eventWake.seq.load() != startSeq; };

  for (;;) {
    if (wantRx && HasStash(s)) {
      *events = SERIAL_EV_RXCHAR;
      return true;
    }
    Operation op;
    if (!op) {
      Fail(GetLastError());
      return false;
    }
    DWORD happened = 0;
    const BOOL begun = WaitCommEvent(s.handle, &happened, &op.ov);
    const Outcome out = Complete(s, op, begun, s.eventWake, startSeq, INFINITE);
    if (out.end == End::Closed) {
      Fail(ERROR_OPERATION_ABORTED);
      return false;
    }
    // Bits that occurred are reported even when a mask change came at the same time: the
    // driver has consumed them, and a received-character event that went unreported would not
    // come again for the bytes already queued (Windows reports arrivals, not a queue).
    if (out.ok && (happened & mask) != 0) {
      *events = happened & mask;
      return true;
    }
    if (out.end == End::Aborted || released()) return true;  // *events 0
    if (!out.ok && out.error != ERROR_OPERATION_ABORTED) {
      Fail(out.error);
      return false;
    }

    // A wake without bits that nothing here explains: Wine on a pty (top of this file).
    if (!wantRx) {
      // Nothing the driver could report would be asked for: wait for a change or the close.
      const HANDLE handles[2] = {s.closeEvent, s.eventWake.event};
      while (!released()) {
        const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) {
          Fail(ERROR_OPERATION_ABORTED);
          return false;
        }
        if (woke != WAIT_OBJECT_0 + 1) {
          Fail(GetLastError());
          return false;
        }
      }
      return true;
    }
    COMSTAT stat{};
    if (QueueState(s, &stat) && stat.cbInQue > 0) {
      *events = SERIAL_EV_RXCHAR;
      return true;
    }
    switch (WaitForByte(s, startSeq)) {
      case ByteWait::Got:
        *events = SERIAL_EV_RXCHAR;
        return true;
      case ByteWait::Closed:
        Fail(ERROR_OPERATION_ABORTED);
        return false;
      case ByteWait::Failed:
        Fail(GetLastError());
        return false;
      case ByteWait::Aborted:
        if (released()) return true;
        break;  // ended by the driver: wait again
    }
  }
}

bool PlatSerialRead(PlatSerial port, void* buffer, uint32_t count, uint32_t* got) {
  if (!TransferArgumentsOk(buffer, count, got)) return false;
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  const uint32_t startSeq = s.readWake.seq.load();
  if (count == 0) return true;

  uint8_t* out = static_cast<uint8_t*>(buffer);
  // The first byte is in already when the event wait took it: what else has arrived goes
  // with it, without waiting for more.
  if (TakeStash(s, out)) return ReadQueued(s, out, 1, count, startSeq, got);
  const PortTimeouts to = TimeoutsOf(s);
  const bool immediate = to.readIntervalTimeout == MAXDWORD && to.readTotalTimeoutMultiplier == 0 &&
                         to.readTotalTimeoutConstant == 0;
  const bool firstByte =
      to.readIntervalTimeout == MAXDWORD && to.readTotalTimeoutMultiplier == MAXDWORD &&
      to.readTotalTimeoutConstant != 0 && to.readTotalTimeoutConstant != MAXDWORD;
  if (immediate) return ReadQueued(s, out, 0, count, startSeq, got);
  Operation op;
  if (!op) {
    Fail(GetLastError());
    return false;
  }
  if (firstByte) {
    const BOOL begun = ReadFile(s.handle, out, 1, nullptr, &op.ov);
    const Outcome first = Complete(s, op, begun, s.readWake, startSeq, to.readTotalTimeoutConstant);
    if (first.bytes == 0 || first.end == End::Closed) return FinishTransfer(first, 0, got);
    return ReadQueued(s, out, 1, count, startSeq, got);
  }
  const DWORD limit = WithMargin(bcsp_win32::ReadBoundMs(to, count));
  const BOOL begun = ReadFile(s.handle, out, count, nullptr, &op.ov);
  return FinishTransfer(Complete(s, op, begun, s.readWake, startSeq, limit), 0, got);
}

bool PlatSerialWrite(PlatSerial port, const void* bytes, uint32_t count, uint32_t* written) {
  if (!TransferArgumentsOk(bytes, count, written)) return false;
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  const uint32_t startSeq = s.writeWake.seq.load();
  if (count == 0) return true;
  Operation op;
  if (!op) {
    Fail(GetLastError());
    return false;
  }
  const DWORD limit = WithMargin(bcsp_win32::WriteBoundMs(TimeoutsOf(s), count));
  const BOOL begun = WriteFile(s.handle, bytes, count, nullptr, &op.ov);
  return FinishTransfer(Complete(s, op, begun, s.writeWake, startSeq, limit), 0, written);
}

bool PlatSerialPurge(PlatSerial port, uint32_t actions) {
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  if (actions & SERIAL_PURGE_TXABORT) s.writeWake.Signal();
  if (actions & SERIAL_PURGE_RXABORT) s.readWake.Signal();
  if (actions & (SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT)) s.eventWake.Signal();
  DWORD flags = actions & (PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  if (actions & SERIAL_PURGE_RXCLEAR) {
    std::lock_guard<std::mutex> guard(s.stateLock);
    s.stashed = false;
  }
  if ((actions & SERIAL_PURGE_TXCLEAR) && !(actions & SERIAL_PURGE_TXABORT)) {
    // Completed writes are let out first (see the top of this file).
    const uint32_t constant = TimeoutsOf(s).writeTotalTimeoutConstant;
    const DWORD limitMs = constant != 0 && constant < kDrainLimitMs ? constant : kDrainLimitMs;
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    COMSTAT stat{};
    while (QueueState(s, &stat) && stat.cbOutQue > 0 && GetTickCount64() < deadline) {
      if (WaitForSingleObject(s.closeEvent, kDrainPollMs) == WAIT_OBJECT_0) break;
    }
    if (stat.cbOutQue == 0) flags &= ~static_cast<DWORD>(PURGE_TXCLEAR);
  }
  if (flags != 0 && !PurgeComm(s.handle, flags)) {
    Fail(GetLastError());
    return false;
  }
  return true;
}

bool PlatSerialClearError(PlatSerial port, uint32_t* errors) {
  if (errors != nullptr) *errors = 0;
  Use use(port);
  if (!use) return false;
  Slot& s = *use;
  DWORD flags = 0;
  if (!ClearCommError(s.handle, &flags, nullptr)) {
    Fail(GetLastError());
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(s.stateLock);
    flags |= s.keptErrors;
    s.keptErrors = 0;
  }
  if (errors != nullptr) *errors = bcsp_win32::SerialErrorsFromComm(flags);
  return true;
}

bool PlatSerialClearBreak(PlatSerial port) {
  Use use(port);
  if (!use) return false;
  if (!ClearCommBreak((*use).handle)) {
    Fail(GetLastError());
    return false;
  }
  return true;
}

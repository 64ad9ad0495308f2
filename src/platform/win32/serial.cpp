// Serial device on a Win32 COM port (CreateFileW on \\.\COMn), opened for overlapped I/O.
//
// A synchronous COM handle lets one I/O through at a time, so the Rx thread's event wait would
// hold up every write of the FSM thread. With FILE_FLAG_OVERLAPPED each call starts its own
// operation and waits for it (serial_slot.h), released at once by the close and by what is
// meant for it. A call that the close releases fails with ERROR_OPERATION_ABORTED; one that a
// purge abort releases succeeds with what it has done so far. The event mask and the event
// wait, with what Wine makes of them, are in serial_wait.cpp.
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
// The handle: a PlatSerial is the device's own Win32 handle, the one every call here uses, so
// a host that passes OpenCommPort's result to GetCommState, EscapeCommFunction or PurgeComm
// reaches its port. It is protected from CloseHandle (HANDLE_FLAG_PROTECT_FROM_CLOSE): a host
// that closes it gets FALSE and the port stays usable, so the value cannot be handed out to
// another object while calls here still use it. Kernel handle values are reused (the last
// closed first), so the open never takes a value that one of the last kQuarantine ports had:
// a handle kept past its close fails with ERROR_INVALID_HANDLE rather than reaching a newer
// device (the handle table refuses values it does not hold).
//
// Exclusive access: Windows refuses a second CreateFileW of a COM port; Wine does not. The
// open tells which by trying a second CreateFileW at once: refused, the system's exclusion is
// all there is, and no named object exists that another process could hold to keep the port
// out of reach. Let in (Wine), a named object per device (see SerialLockName) keeps out a second
// opener through this backend, in any process; there, a process that holds that name keeps
// the port from this backend.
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
#include <cstdint>
#include <new>
#include <string>

#include "platform/win32/serial_map.h"
#include "platform/win32/serial_slot.h"
#include "platform/win32/win32_serial.h"
#include "platform/win32/win32_timer.h"
#include "support/platform.h"

static_assert(SERIAL_PURGE_TXABORT == PURGE_TXABORT && SERIAL_PURGE_RXABORT == PURGE_RXABORT &&
                  SERIAL_PURGE_TXCLEAR == PURGE_TXCLEAR && SERIAL_PURGE_RXCLEAR == PURGE_RXCLEAR,
              "the seam's purge actions are the Win32 ones");

using bcsp_win32::serial::CloseIfSet;
using bcsp_win32::serial::Complete;
using bcsp_win32::serial::End;
using bcsp_win32::serial::Fail;
using bcsp_win32::serial::Operation;
using bcsp_win32::serial::Outcome;
using bcsp_win32::serial::QueueState;
using bcsp_win32::serial::Slot;
using bcsp_win32::serial::Slots;
using bcsp_win32::serial::TakeStash;
using bcsp_win32::serial::TimeoutsOf;
using bcsp_win32::serial::Use;

namespace {

// How far past its time-outs a transfer may run before it is cancelled.
constexpr DWORD kBoundMarginMs = 500;
// A transmit-clear purge waits this long at most for the transmit queue to drain, looking
// at it this often.
constexpr DWORD kDrainLimitMs = 1000;
constexpr DWORD kDrainPollMs = 2;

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

// The handle values of the ports closed last, which no new port gets.
constexpr size_t kQuarantine = 16;
struct Quarantine {
  PlatLock lock;
  uintptr_t values[kQuarantine] = {};
  size_t next = 0;

  bool Holds(HANDLE h) {
    PlatLockHold guard(lock);
    for (uintptr_t v : values) {
      if (v != 0 && v == reinterpret_cast<uintptr_t>(h)) return true;
    }
    return false;
  }
  void Add(HANDLE h) {
    PlatLockHold guard(lock);
    values[next] = reinterpret_cast<uintptr_t>(h);
    next = (next + 1) % kQuarantine;
  }
};

constinit Quarantine quarantine;  // constant-initialised, trivially destroyed

Quarantine& Closed() {
  return quarantine;
}

// The device under a value outside the quarantine: duplicates are taken, each while the
// earlier ones are still open (so each is a new value), until one is free; the others go.
HANDLE FreshHandle(HANDLE handle) {
  HANDLE held[kQuarantine + 1];
  size_t count = 0;
  while (count < kQuarantine + 1 && Closed().Holds(handle)) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      break;  // keeps the value it has: usable, only less safe against a stale handle
    }
    held[count++] = handle;
    handle = dup;
  }
  for (size_t i = 0; i < count; ++i)
    CloseHandle(held[i]);
  return handle;
}

std::atomic<bcsp_win32::SerialExclusion> exclusionMode{bcsp_win32::SerialExclusion::Probe};

// Whether a second opener must be kept out by the named object: only where the system lets
// one in.
bool NeedsNamedLock(const std::wstring& path) {
  switch (exclusionMode.load()) {
    case bcsp_win32::SerialExclusion::System:
      return false;
    case bcsp_win32::SerialExclusion::NamedObject:
      return true;
    case bcsp_win32::SerialExclusion::Probe:
      break;
  }
  HANDLE second = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (second == INVALID_HANDLE_VALUE) return false;
  CloseHandle(second);
  return true;
}
}  // namespace

namespace bcsp_win32 {

void SetSerialExclusionForTest(SerialExclusion mode) {
  exclusionMode.store(mode);
}

}  // namespace bcsp_win32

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
  } else if (NeedsNamedLock(path)) {
    lock = CreateEventW(nullptr, TRUE, FALSE, lockName.c_str());
    if (lock != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
      err = ERROR_ACCESS_DENIED;  // what Windows itself answers a second opener
    }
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

  PlatSerial port = 0;
  if (err == 0) {
    handle = FreshHandle(handle);
    if (!SetHandleInformation(handle, HANDLE_FLAG_PROTECT_FROM_CLOSE,
                              HANDLE_FLAG_PROTECT_FROM_CLOSE)) {
      err = GetLastError();
    }
  }
  if (err == 0) {
    port = Slots().OpenAs(reinterpret_cast<uintptr_t>(handle), [&](Slot& slot) {
      slot.handle = handle;
      slot.lock = lock;
      slot.closeEvent = events[0];
      slot.eventWake.event = events[1];
      slot.readWake.event = events[2];
      slot.writeWake.event = events[3];
      slot.mask.store(0);
      PlatLockHold state(slot.stateLock);
      slot.timeouts = PortTimeouts{};
      slot.keptErrors = 0;
      slot.stashed = false;
    });
    if (port == 0) err = ERROR_TOO_MANY_OPEN_FILES;
  }
  if (err != 0) {
    for (HANDLE& e : events)
      CloseIfSet(&e);
    CloseIfSet(&lock);
    SetHandleInformation(handle, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
    CloseHandle(handle);
    Fail(err);
    return PLAT_SERIAL_NONE;
  }
  bcsp_win32::TimerServiceHold();  // the link's timers come and go while the port is open
  return port;
}

bool PlatSerialClose(PlatSerial port) {
  // The calls inside are woken through the close event and waited for. Each cancels its own
  // operation, so none is left on the device when its handle goes.
  const bool closed = Slots().Close(
      port, [](Slot& s) { SetEvent(s.closeEvent); },
      [](Slot& s) {
        // Failures while releasing are ignored: the handle is gone either way.
        Closed().Add(s.handle);
        SetHandleInformation(s.handle, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
        CloseHandle(s.handle);
        s.handle = INVALID_HANDLE_VALUE;
        CloseIfSet(&s.lock);
        CloseIfSet(&s.closeEvent);
        CloseIfSet(&s.eventWake.event);
        CloseIfSet(&s.readWake.event);
        CloseIfSet(&s.writeWake.event);
      });
  if (!closed) {
    Fail(ERROR_INVALID_HANDLE);
    return false;
  }
  bcsp_win32::TimerServiceRelease();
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
  PlatLockHold guard(s.stateLock);  // one read-modify-write at a time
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
  PlatLockHold guard(s.stateLock);
  COMMTIMEOUTS comm = bcsp_win32::CommTimeoutsOf(*timeouts);
  if (!SetCommTimeouts(s.handle, &comm)) {
    Fail(GetLastError());
    return false;
  }
  s.timeouts = *timeouts;
  return true;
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
    PlatLockHold guard(s.stateLock);
    s.stashed = false;
  }
  if ((actions & SERIAL_PURGE_TXCLEAR) && !(actions & SERIAL_PURGE_TXABORT)) {
    // Completed writes are let out first (see the top of this file).
    const uint32_t constant = TimeoutsOf(s).writeTotalTimeoutConstant;
    const DWORD limitMs = constant != 0 && constant < kDrainLimitMs ? constant : kDrainLimitMs;
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    bool drained = false;
    for (;;) {
      COMSTAT stat{};
      if (!QueueState(s, &stat)) break;  // unknown: discard as asked
      drained = stat.cbOutQue == 0;
      if (drained || GetTickCount64() >= deadline) break;
      if (WaitForSingleObject(s.closeEvent, kDrainPollMs) == WAIT_OBJECT_0) break;
    }
    if (drained) flags &= ~static_cast<DWORD>(PURGE_TXCLEAR);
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
    PlatLockHold guard(s.stateLock);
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

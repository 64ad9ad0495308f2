#include "platform/win32/serial_slot.h"

namespace bcsp_win32::serial {

// Made as the module loads, as the timers' state: a namespace-scope object, not a function-local
// static, whose guard lock the runtime would never give back.
Table table;

Table& Slots() {
  return table;
}

Use::Use(PlatSerial port) : hold_(Slots(), port) {
  if (!hold_) Fail(ERROR_INVALID_HANDLE);
}

Use::~Use() {
  if (!hold_) return;
  const uint32_t code = PlatGetLastError();
  hold_.Reset();
  PlatSetLastError(code);
}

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
      // The lowest signalled index wins, so completion beats the close, and the close beats the
      // waker.
      const HANDLE handles[3] = {op.ov.hEvent, s.closeEvent, waker.event};
      const DWORD woke = WaitForMultipleObjects(3, handles, FALSE, wait);
      if (woke == WAIT_OBJECT_0) break;
      // The deadline is absolute: with a 500 ms limit, a stale wake after 200 ms leaves 300 ms.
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
  // TRUE blocks until a cancelled operation has really ended. One that finished before the cancel
  // still gives ok and its bytes, whatever out.end says.
  out.ok = GetOverlappedResult(s.handle, &op.ov, &out.bytes, TRUE) != FALSE;
  if (!out.ok) out.error = GetLastError();
  return out;
}

bool QueueState(Slot& s, COMSTAT* stat) {
  DWORD errors = 0;
  if (!ClearCommError(s.handle, &errors, stat)) return false;
  if (errors != 0) {
    PlatLockHold guard(s.stateLock);
    s.keptErrors |= errors;
  }
  return true;
}

bool TakeStash(Slot& s, uint8_t* byte) {
  PlatLockHold guard(s.stateLock);
  if (!s.stashed) return false;
  *byte = s.stash;
  s.stashed = false;
  return true;
}

bool HasStash(Slot& s) {
  PlatLockHold guard(s.stateLock);
  return s.stashed;
}

PortTimeouts TimeoutsOf(Slot& s) {
  PlatLockHold guard(s.stateLock);
  return s.timeouts;
}

}  // namespace bcsp_win32::serial

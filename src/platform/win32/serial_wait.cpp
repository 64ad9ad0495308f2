// The serial event mask and event wait on a Win32 COM port (the device calls are in
// serial.cpp, the handle table and overlapped operations in serial_slot.h).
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
// Under Wine the driver wait is not used at all: Wine 8 runs each pending WaitCommEvent on a
// helper thread that ends without the loader's thread shutdown, so its thread block stays in
// the loader's list of threads with TLS data. The next DLL with TLS data that the process loads
// (bcsp.dll again after a FreeLibrary, or any other) then walks the freed block and crashes
// the process. A host under Wine so gets the fall-back from the start: received characters
// only, no breaks or line errors (which a pty cannot produce in any case).
//
// Setting a mask releases a wait under way: SetCommMask itself ends a pending WaitCommEvent,
// and the event waker ends the fall-back read. The change is counted before the driver hears
// of it, so the driver's empty wake it causes is told apart from Wine's.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/win32/serial_map.h"
#include "platform/win32/serial_slot.h"
#include "support/platform.h"

static_assert(SERIAL_EV_RXCHAR == EV_RXCHAR && SERIAL_EV_BREAK == EV_BREAK &&
                  SERIAL_EV_ERR == EV_ERR,
              "the seam's event bits are the Win32 ones");

using bcsp_win32::serial::Complete;
using bcsp_win32::serial::End;
using bcsp_win32::serial::Fail;
using bcsp_win32::serial::HasStash;
using bcsp_win32::serial::Operation;
using bcsp_win32::serial::Outcome;
using bcsp_win32::serial::QueueState;
using bcsp_win32::serial::Slot;
using bcsp_win32::serial::Use;

namespace {

enum class ByteWait { Got, Closed, Aborted, Failed };

// Wine names itself through an export of its ntdll. Looked up once (0 not yet, 1 usable, 2 not);
// an atomic rather than a guarded static, whose lock the runtime never gives back.
std::atomic<int> driverWait{0};

bool DriverWaitUsable() {
  int known = driverWait.load(std::memory_order_relaxed);
  if (known == 0) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    known = ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr ? 1 : 2;
    driverWait.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

// The event wait's fall-back (see the top of this file): an overlapped read of one byte with
// the read time-outs off, so it blocks in the driver until a byte comes. The configured
// time-outs are put back before it returns. A read that the driver ends without a byte (a
// purge abort from elsewhere) reads as Aborted too.
ByteWait WaitForByte(Slot& s, uint32_t startSeq) {
  Operation op;
  if (!op) return ByteWait::Failed;
  COMMTIMEOUTS wait{};
  {
    PlatLockHold guard(s.stateLock);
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
    PlatLockHold guard(s.stateLock);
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

// Waits until a mask change or an abort newer than `startSeq` (true) or the close (false).
bool WaitForRelease(Slot& s, uint32_t startSeq) {
  const HANDLE handles[2] = {s.closeEvent, s.eventWake.event};
  while (s.eventWake.seq.load() == startSeq) {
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

}  // namespace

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
  // With a mask of 0 nothing can be reported (and Windows refuses such a driver wait): the
  // wait lasts until the mask is changed, an abort or the close.
  if (mask == 0) return WaitForRelease(s, startSeq);

  for (;;) {
    if (wantRx && HasStash(s)) {
      *events = SERIAL_EV_RXCHAR;
      return true;
    }
    if (DriverWaitUsable()) {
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
      // driver has consumed them, and a received-character event that went unreported would
      // not come again for the bytes already queued (Windows reports arrivals, not a queue).
      if (out.ok && (happened & mask) != 0) {
        *events = happened & mask;
        return true;
      }
      if (out.end == End::Aborted || released()) return true;  // *events 0
      if (!out.ok && out.error != ERROR_OPERATION_ABORTED) {
        Fail(out.error);
        return false;
      }
    } else if (released()) {
      return true;  // *events 0
    }

    // Under Wine, or a wake without bits that nothing here explains (Wine's driver wait on a
    // pty; top of this file). The fall-back sees received bytes only; a mask without that bit
    // waits for a change or the close.
    if (!wantRx) return WaitForRelease(s, startSeq);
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

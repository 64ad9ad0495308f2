/*
 * Turns the serial backend's port names, line settings, error flags and time-outs into Win32 forms
 * and back. Opening a port takes the device path first and derives the lock name from it. A
 * line-state change starts from the DCB the driver reports and edits it in place, so what is not
 * touched here goes back as it was. The two bound functions give the transfer calls a wait limit,
 * to which the caller adds its margin. Nothing here keeps state between calls.
 */
#include "platform/win32/serial_map.h"

#include <cwctype>

namespace bcsp_win32 {

namespace {

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// multiplier * count + constant, kept below INFINITE (a bound that far off is none anyway).
DWORD Bound(uint32_t multiplier, uint32_t count, uint32_t constant) {
  // The 64-bit product cannot wrap: even with all three values at 0xFFFFFFFF the sum still fits.
  const uint64_t ms = uint64_t{multiplier} * count + constant;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

std::wstring SerialDevicePath(const wchar_t* name) {
  std::wstring path = name != nullptr ? name : L"";
  if (!path.empty() && path.back() == L':') path.pop_back();
  if (path.empty()) return path;
  if (StartsWith(path, L"\\\\.\\") || StartsWith(path, L"\\\\?\\")) return path;
  return L"\\\\.\\" + path;
}

std::wstring SerialLockName(const std::wstring& devicePath) {
  std::wstring name = L"Global\\bcsp.serial.";
  // Both prefixes are four characters long, so "\\.\com5" and "\\.\COM5" both give
  // "Global\bcsp.serial.COM5" and meet on one object.
  for (size_t i = StartsWith(devicePath, L"\\\\") ? 4 : 0; i < devicePath.size(); ++i) {
    const wchar_t c = devicePath[i];
    // Object names may not hold a backslash beyond the namespace.
    name += c == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(c));
  }
  return name;
}

uint32_t SerialErrorsFromComm(DWORD commErrors) {
  uint32_t bits = 0;
  if (commErrors & (CE_RXOVER | CE_OVERRUN)) bits |= SERIAL_ERR_OVERRUN;
  if (commErrors & CE_RXPARITY) bits |= SERIAL_ERR_PARITY;
  if (commErrors & CE_FRAME) bits |= SERIAL_ERR_FRAME;
  if (commErrors & CE_BREAK) bits |= SERIAL_ERR_BREAK;
  return bits;
}

void LineStateFromDcb(const DCB& dcb, SerialLineState* state) {
  *state = SerialLineState{};
  state->baudRate = dcb.BaudRate;
  state->byteSize = dcb.ByteSize;
  state->parity = dcb.Parity;
  state->stopBits = dcb.StopBits;
  state->parityCheck = dcb.fParity ? 1 : 0;
  state->ctsFlow = dcb.fOutxCtsFlow ? 1 : 0;
  state->xonXoff = (dcb.fOutX || dcb.fInX) ? 1 : 0;
}

bool ApplyLineState(const SerialLineState& state, DCB* dcb) {
  // The seam's parity and stop-bit codes are the DCB's (NOPARITY..SPACEPARITY,
  // ONESTOPBIT..TWOSTOPBITS).
  if (state.baudRate == 0 || state.byteSize < 5 || state.byteSize > 8 ||
      state.parity > SPACEPARITY || state.stopBits > TWOSTOPBITS) {
    return false;
  }
  dcb->BaudRate = state.baudRate;
  dcb->ByteSize = state.byteSize;
  dcb->Parity = state.parity;
  dcb->StopBits = state.stopBits;
  dcb->fParity = state.parityCheck != 0;
  dcb->fBinary = TRUE;  // the only mode Win32 drivers support
  const bool cts = state.ctsFlow != 0;
  // Compared before writing, because an unchanged setting must not overwrite an RTS mode the
  // driver already had, such as toggle. Only a real switch picks handshake or a steadily raised
  // RTS.
  if (cts != (dcb->fOutxCtsFlow != 0)) {
    dcb->fOutxCtsFlow = cts;
    dcb->fRtsControl = cts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  }
  const bool xon = state.xonXoff != 0;
  // A DCB with just one direction on already reads as on, so asking for on keeps it one-sided.
  if (xon != (dcb->fOutX || dcb->fInX)) {
    dcb->fOutX = xon;
    dcb->fInX = xon;
  }
  return true;
}

COMMTIMEOUTS CommTimeoutsOf(const PortTimeouts& t) {
  COMMTIMEOUTS c{};
  c.ReadIntervalTimeout = t.readIntervalTimeout;
  c.ReadTotalTimeoutMultiplier = t.readTotalTimeoutMultiplier;
  c.ReadTotalTimeoutConstant = t.readTotalTimeoutConstant;
  c.WriteTotalTimeoutMultiplier = t.writeTotalTimeoutMultiplier;
  c.WriteTotalTimeoutConstant = t.writeTotalTimeoutConstant;
  return c;
}

DWORD ReadBoundMs(const PortTimeouts& t, uint32_t count) {
  // Other MAXDWORD mixes fall through to the general rule: MAXDWORD/0/50 gives 50 for any count.
  if (t.readIntervalTimeout == MAXDWORD) {
    if (t.readTotalTimeoutMultiplier == 0 && t.readTotalTimeoutConstant == 0) return 0;
    if (t.readTotalTimeoutMultiplier == MAXDWORD && t.readTotalTimeoutConstant != 0 &&
        t.readTotalTimeoutConstant != MAXDWORD) {
      return t.readTotalTimeoutConstant;
    }
  }
  if (t.readTotalTimeoutMultiplier == 0 && t.readTotalTimeoutConstant == 0) return INFINITE;
  // With multiplier 10, count 20 and constant 100 this is 300 ms; PlatSerialRead then waits up to
  // 800.
  return Bound(t.readTotalTimeoutMultiplier, count, t.readTotalTimeoutConstant);
}

DWORD WriteBoundMs(const PortTimeouts& t, uint32_t count) {
  if (t.writeTotalTimeoutMultiplier == 0 && t.writeTotalTimeoutConstant == 0) return INFINITE;
  return Bound(t.writeTotalTimeoutMultiplier, count, t.writeTotalTimeoutConstant);
}

}  // namespace bcsp_win32

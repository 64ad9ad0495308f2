// Translations between the seam's serial records and the Win32 communications API: device
// names, the line state against a DCB, line-error bits and transfer bounds. Pure functions,
// so they are tested without a device.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "support/platform.h"

namespace bcsp_win32 {

// The path CreateFileW opens for a port name: "COM5", "com5", "COM5:" and "\\.\COM5" all give
// "\\.\COM5". A trailing ':' goes (the core keeps it on names of 8 characters or fewer), and
// a name without a "\\.\" or "\\?\" prefix gets "\\.\", which COM10 and above need. Anything
// else is passed through as it stands. Empty when the name is empty (or only a colon).
std::wstring SerialDevicePath(const wchar_t* name);

// The name of the object that keeps out a second opener of the same device in this backend
// (see serial.cpp): the device path upper-cased, with its namespace prefix replaced.
std::wstring SerialLockName(const std::wstring& devicePath);

// The CE_ bits of ClearCommError as SERIAL_ERR_ bits: CE_RXOVER (the driver's input buffer)
// and CE_OVERRUN (the UART's) both count as an overrun; CE_RXPARITY, CE_FRAME and CE_BREAK
// map one to one. Transmit and printer bits (CE_TXFULL, CE_PTO, CE_IOE, CE_DNS, CE_OOP,
// CE_MODE) have no seam bit and are dropped.
uint32_t SerialErrorsFromComm(DWORD commErrors);

// The line state a DCB holds. ctsFlow is fOutxCtsFlow; xonXoff is on when either direction of
// software flow control is.
void LineStateFromDcb(const DCB& dcb, SerialLineState* state);

// Puts a line state onto a DCB read from the driver. Framing, baud rate and parity check are
// taken from `state`; the flow-control fields of the DCB change only where `state` differs
// from what the DCB reports, so a state that was read and written back leaves every other
// field (RTS/DTR control, XON limits, special characters) exactly as the driver had it.
// False, with the DCB untouched, for a zero baud rate, a byte size outside 5..8 or an
// unknown parity or stop-bit code.
bool ApplyLineState(const SerialLineState& state, DCB* dcb);

// The time-out record as COMMTIMEOUTS (same five values, same meanings).
COMMTIMEOUTS CommTimeoutsOf(const PortTimeouts& timeouts);

// The longest a read of `count` bytes may take under `timeouts`, in milliseconds, or
// INFINITE when the time-outs set no bound (an interval alone does not bound the wait for the
// first byte). MAXDWORD/0/0 returns at once: 0. MAXDWORD/MAXDWORD/c: c.
DWORD ReadBoundMs(const PortTimeouts& timeouts, uint32_t count);
// The same for a write: multiplier * count + constant, INFINITE when both are 0.
DWORD WriteBoundMs(const PortTimeouts& timeouts, uint32_t count);

}  // namespace bcsp_win32

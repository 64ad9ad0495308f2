// The translations between the seam's serial records and the Win32 ones, without a device.
#include "platform/win32/serial_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using bcsp_win32::SerialErrorsFromComm;

struct ErrorCase {
  DWORD comm;
  uint32_t seam;
};

// The CE_ constants and the SERIAL_ERR_ bits differ in value and in number: both overrun
// kinds fold into one bit, and the transmit and printer bits have none.
TEST(SerialErrorMapping, MapsEveryCommErrorBitOntoTheSeamBits) {
  // Each single bit gets its own row, so a wrong mapping shows by itself; the combined rows show
  // that bits add up. The all-ones row has undefined bits set too, and these must be dropped, not
  // passed on.
  const ErrorCase cases[] = {
      {0, 0},
      {CE_RXOVER, SERIAL_ERR_OVERRUN},
      {CE_OVERRUN, SERIAL_ERR_OVERRUN},
      {CE_RXOVER | CE_OVERRUN, SERIAL_ERR_OVERRUN},
      {CE_RXPARITY, SERIAL_ERR_PARITY},
      {CE_FRAME, SERIAL_ERR_FRAME},
      {CE_BREAK, SERIAL_ERR_BREAK},
      {CE_TXFULL, 0},
      {CE_PTO, 0},
      {CE_IOE, 0},
      {CE_DNS, 0},
      {CE_OOP, 0},
      {CE_MODE, 0},
      {CE_FRAME | CE_BREAK | CE_TXFULL, SERIAL_ERR_FRAME | SERIAL_ERR_BREAK},
      {0xFFFFFFFFu, SERIAL_ERR_OVERRUN | SERIAL_ERR_PARITY | SERIAL_ERR_FRAME | SERIAL_ERR_BREAK},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(SerialErrorsFromComm(c.comm), c.seam) << "CE_ bits 0x" << std::hex << c.comm;
  }
}

// given is the name as a caller writes it, path the exact string expected from SerialDevicePath.
struct NameCase {
  const wchar_t* given;
  const wchar_t* path;
};

TEST(SerialDevicePath, AcceptsTheFormsTheCoreHandsOver) {
  const NameCase cases[] = {
      {L"COM5", L"\\\\.\\COM5"},
      {L"COM5:", L"\\\\.\\COM5"},
      {L"com5", L"\\\\.\\com5"},
      {L"\\\\.\\COM5", L"\\\\.\\COM5"},
      {L"\\\\.\\COM5:", L"\\\\.\\COM5"},
      {L"COM12", L"\\\\.\\COM12"},
      {L"\\\\?\\USB#VID_0A12", L"\\\\?\\USB#VID_0A12"},
      {L"", L""},
      {L":", L""},
  };
  for (const NameCase& c : cases) {
    // The names are wide strings, which a narrow message stream does not print as text, so a
    // failure shows the name's length instead: 5 for COM5: with its colon.
    EXPECT_EQ(bcsp_win32::SerialDevicePath(c.given), c.path) << std::wstring(c.given).size();
  }
  EXPECT_EQ(bcsp_win32::SerialDevicePath(nullptr), L"");
}

TEST(SerialDevicePath, LockNameIsTheSameForEveryFormOfOneDevice) {
  // SerialDevicePath keeps the case, so this path is \\.\com5 and the next one \\.\COM5.
  // SerialLockName itself has to fold the case, or two spellings of one port would get two locks.
  const std::wstring a = bcsp_win32::SerialLockName(bcsp_win32::SerialDevicePath(L"com5:"));
  EXPECT_EQ(a, bcsp_win32::SerialLockName(bcsp_win32::SerialDevicePath(L"\\\\.\\COM5")));
  EXPECT_NE(a, bcsp_win32::SerialLockName(bcsp_win32::SerialDevicePath(L"COM50")));
  // Win32 object names allow a backslash only after the namespace prefix, so those of the device
  // path must not survive into the lock name.
  EXPECT_EQ(a.find(L'\\'), a.rfind(L'\\'));  // only the namespace's own
}

// A driver's state with hardware flow control on and XON/XOFF in the input direction only. Fields
// not named here are zero, so two calls give equal structures for the memcmp checks below.
DCB DriverDcb() {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = 38400;
  dcb.ByteSize = 8;
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = TRUE;
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

// What the transport does: read the state, change the framing, write it back. Flow control
// and every field the seam does not know stay as the driver had them.
TEST(SerialLineState, ReadAndWrittenBackKeepsTheDriversOtherFields) {
  DCB dcb = DriverDcb();
  SerialLineState state;
  bcsp_win32::LineStateFromDcb(dcb, &state);
  EXPECT_EQ(state.baudRate, 38400u);
  EXPECT_EQ(state.ctsFlow, 1);
  EXPECT_EQ(state.xonXoff, 1);  // one direction on counts
  state.baudRate = 115200;
  state.byteSize = 7;
  state.parity = EVENPARITY;
  state.stopBits = TWOSTOPBITS;
  state.parityCheck = 1;
  ASSERT_TRUE(bcsp_win32::ApplyLineState(state, &dcb));

  // Only the five framing fields may differ. xonXoff was read as 1 from fInX alone and goes back
  // as 1, yet fOutX must stay FALSE: an unchanged flag must not switch on the other direction.
  DCB expected = DriverDcb();
  expected.BaudRate = 115200;
  expected.ByteSize = 7;
  expected.Parity = EVENPARITY;
  expected.StopBits = TWOSTOPBITS;
  expected.fParity = TRUE;
  EXPECT_EQ(std::memcmp(&dcb, &expected, sizeof dcb), 0);
}

TEST(SerialLineState, ChangedFlowControlIsWrittenToBothSides) {
  DCB dcb = DriverDcb();
  SerialLineState state;
  bcsp_win32::LineStateFromDcb(dcb, &state);
  state.ctsFlow = 0;
  state.xonXoff = 0;
  ASSERT_TRUE(bcsp_win32::ApplyLineState(state, &dcb));
  EXPECT_FALSE(dcb.fOutxCtsFlow);
  // With CTS flow off, RTS must leave handshake mode but stay asserted, hence ENABLE and not
  // DISABLE.
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);
  // This second change starts from the DCB the first one left, with both directions off, so
  // turning xonXoff on must now set fOutX as well as fInX.
  state.ctsFlow = 1;
  state.xonXoff = 1;
  ASSERT_TRUE(bcsp_win32::ApplyLineState(state, &dcb));
  EXPECT_TRUE(dcb.fOutxCtsFlow);
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
  EXPECT_TRUE(dcb.fOutX);
  EXPECT_TRUE(dcb.fInX);
}

TEST(SerialLineState, RefusesWhatNoDriverTakesAndLeavesTheDcbAlone) {
  struct Bad {
    uint32_t baud;
    uint8_t byteSize, parity, stopBits;
  };
  // Each row breaks one field: baud 0, byte sizes on either side of 5 to 8, parity one past
  // SPACEPARITY (4), stop bits one past TWOSTOPBITS (2).
  const Bad cases[] = {
      {0, 8, 0, 0}, {9600, 4, 0, 0}, {9600, 9, 0, 0}, {9600, 8, 5, 0}, {9600, 8, 0, 3}};
  for (const Bad& b : cases) {
    SerialLineState state{};
    state.baudRate = b.baud;
    state.byteSize = b.byteSize;
    state.parity = b.parity;
    state.stopBits = b.stopBits;
    DCB dcb = DriverDcb();
    EXPECT_FALSE(bcsp_win32::ApplyLineState(state, &dcb)) << b.baud << " " << int{b.byteSize};
    // A refusal must come before the first write. In the last row only the stop bits are bad, so
    // storing the baud rate too early would show as 9600 in place of 38400.
    const DCB untouched = DriverDcb();
    EXPECT_EQ(std::memcmp(&dcb, &untouched, sizeof dcb), 0);
  }
}

struct BoundCase {
  PortTimeouts timeouts;
  uint32_t count;
  DWORD read;
  DWORD write;
};

TEST(SerialBounds, FollowTheClassicTimeoutMeanings) {
  // The total is multiplier * count + constant: 2 * 10 + 100 = 120 to read, 3 * 10 + 50 = 80 to
  // write. Both parts zero means no bound. The last row overflows 32 bits and must stop at
  // INFINITE - 1, since a wrapped sum would be too short and INFINITE would never end.
  const BoundCase cases[] = {
      {{1, 0, 1000, 0, 1000}, 4096, 1000, 1000},             // the transport's defaults
      {{0, 0, 0, 0, 0}, 10, INFINITE, INFINITE},             // no bounds at all
      {{1, 0, 0, 0, 0}, 10, INFINITE, INFINITE},             // an interval alone
      {{MAXDWORD, 0, 0, 0, 0}, 10, 0, INFINITE},             // what is there, at once
      {{MAXDWORD, MAXDWORD, 250, 0, 0}, 10, 250, INFINITE},  // first byte within 250 ms
      {{0, 2, 100, 3, 50}, 10, 120, 80},
      {{0, MAXDWORD, MAXDWORD, MAXDWORD, MAXDWORD}, 4096, INFINITE - 1, INFINITE - 1},
  };
  for (const BoundCase& c : cases) {
    EXPECT_EQ(bcsp_win32::ReadBoundMs(c.timeouts, c.count), c.read)
        << c.timeouts.readIntervalTimeout << "/" << c.timeouts.readTotalTimeoutMultiplier << "/"
        << c.timeouts.readTotalTimeoutConstant;
    EXPECT_EQ(bcsp_win32::WriteBoundMs(c.timeouts, c.count), c.write);
  }
}

}  // namespace

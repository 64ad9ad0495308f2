// Line settings through the kernel's termios2 interface. They live in their own translation
// unit because <asm/termbits.h> (BOTHER, arbitrary baud rates) cannot share one with
// <termios.h>.
#pragma once

#include <cstdint>

#include "support/platform.h"

namespace bcsp_posix {

// Raw byte transport: no echo, signals, translation or software flow control, receiver on,
// carrier ignored, 8 data bits, no parity, one stop bit; the baud rate, hardware flow control
// (CRTSCTS) and HUPCL are left as they are.
// Returns 0 or an errno value.
int TermiosMakeRaw(int fd);

// Reads the line state as the driver holds it (stop bits: CSTOPB reads as code 2).
// Returns 0 or an errno value.
int TermiosGet(int fd, SerialLineState* state);

// Applies the line state. Fails with EINVAL for a byte size outside 5..8, an unknown parity
// or stop-bit code, a zero baud rate, or a rate the driver cannot come within 3% of (the
// previous settings are restored then). Returns 0 or an errno value.
int TermiosSet(int fd, const SerialLineState& state);

}  // namespace bcsp_posix

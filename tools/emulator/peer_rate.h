// The rate the other end of the emulator's line is set to, where the descriptor can tell: on
// a pseudo-terminal the master reports the slave's termios, so the emulator sees the rate
// the host configured and can garble what a UART at another rate would not read.
#pragma once

#include <cstdint>

namespace bcsp_tools {

// The output rate of the terminal behind `fd` (any rate, not only the standard ones), or 0
// when `fd` is no terminal or the rate cannot be read. One system call; any thread.
uint32_t PeerLineRate(int fd);

}  // namespace bcsp_tools

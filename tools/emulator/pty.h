// A pseudo-terminal pair for putting the emulator on one end of a "serial line".
#pragma once

#include <string>

namespace bcsp_tools {

struct PtyPair {
  int master = -1;  // the emulator's end
  // A descriptor of the slave kept open by the pair, so that the master never sees a hang-up
  // while no user has the slave open (between opens, before the first one). It never reads.
  int slaveHold = -1;
  std::string slavePath;  // what a user (libbcsp) opens, e.g. /dev/pts/7
};

// Opens a pty pair with the line in raw mode (no echo, no translation: on Linux the master's
// termios calls act on the slave's line discipline). Returns false with `error` set (may be
// nullptr) on failure; nothing stays open then.
bool OpenPtyPair(PtyPair* pair, std::string* error);

// Closes both descriptors of the pair; safe to call twice.
void ClosePtyPair(PtyPair* pair);

}  // namespace bcsp_tools

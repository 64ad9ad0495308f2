/*
 * Builds the pseudo-terminal the emulator uses as its serial line. OpenPtyPair resets the pair,
 * opens and configures the master, then holds the slave open; a step that fails goes through Fail,
 * which closes whatever was opened.
 */
#include "pty.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace bcsp_tools {

namespace {

bool Fail(PtyPair* pair, std::string* error, const char* step) {
  // Read errno before closing, since close may overwrite it.
  if (error != nullptr) *error = std::string(step) + ": " + strerror(errno);
  ClosePtyPair(pair);
  return false;
}

}  // namespace

bool OpenPtyPair(PtyPair* pair, std::string* error) {
  if (pair == nullptr) return false;
  *pair = PtyPair{};
  pair->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pair->master < 0) return Fail(pair, error, "posix_openpt");
  if (grantpt(pair->master) != 0) return Fail(pair, error, "grantpt");
  if (unlockpt(pair->master) != 0) return Fail(pair, error, "unlockpt");
  char name[128];
  if (ptsname_r(pair->master, name, sizeof name) != 0) return Fail(pair, error, "ptsname");
  pair->slavePath = name;

  termios tio{};
  if (tcgetattr(pair->master, &tio) != 0) return Fail(pair, error, "tcgetattr");
  cfmakeraw(&tio);
  // CLOCAL ignores modem control lines and CREAD enables input; cfmakeraw alone does not promise
  // CLOCAL.
  tio.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(pair->master, TCSANOW, &tio) != 0) return Fail(pair, error, "tcsetattr");

  // O_NOCTTY keeps the slave from becoming this process's controlling terminal.
  pair->slaveHold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (pair->slaveHold < 0) return Fail(pair, error, "open slave");
  return true;
}

void ClosePtyPair(PtyPair* pair) {
  if (pair == nullptr) return;
  if (pair->slaveHold >= 0) close(pair->slaveHold);
  if (pair->master >= 0) close(pair->master);
  // Setting both to -1 makes a second call do nothing, rather than close a reused descriptor
  // number.
  pair->slaveHold = -1;
  pair->master = -1;
}

}  // namespace bcsp_tools

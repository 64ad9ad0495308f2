// The emulator's view of the host's line rate through a pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include "peer_rate.h"
#include "platform/posix/serial_termios.h"
#include "pty.h"

namespace bcsp_tools {
namespace {

// The rate is set through the slave descriptor and read back through the master, so the test
// covers what one end of the terminal learns of the other's settings.
TEST(PeerLineRate, TheMasterReportsTheRateTheSlaveWasSetTo) {
  PtyPair pty;
  std::string error;
  ASSERT_TRUE(OpenPtyPair(&pty, &error)) << error;
  // 123457 is no standard rate, so it must come back exactly, not as a near neighbour.
  for (uint32_t rate : {115200u, 921600u, 1000000u, 123457u}) {
    SerialLineState state{};
    state.baudRate = rate;
    state.byteSize = 8;
    ASSERT_EQ(bcsp_posix::TermiosSet(pty.slaveHold, state), 0) << rate;
    EXPECT_EQ(PeerLineRate(pty.master), rate);
  }
  ClosePtyPair(&pty);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(PeerLineRate(fds[0]), 0u) << "no terminal: no rate";
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(PeerLineRate(-1), 0u);
}

}  // namespace
}  // namespace bcsp_tools

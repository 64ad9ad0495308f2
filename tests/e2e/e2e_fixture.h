// The end-to-end fixture: the controller emulator on the master of a pseudo-terminal in this
// process, libbcsp (the shared library, through its C interface) on the slave.
//
// Every test case runs in a process of its own, so the transport's process-wide state starts
// fresh. The registry goes to a file of this process's own (BCSP_REGISTRY), so parallel test
// processes never share it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "e2e_host.h"
#include "emulator.h"
#include "pty.h"

namespace e2e {

using std::chrono::milliseconds;

// Waits that only a broken system runs out of; generous, since sanitizers slow everything.
constexpr milliseconds kAnswerWait{3000};
// Losing and restoring the link: the host's next SYNC comes 300 ms after the reset, then a
// round trip.
constexpr milliseconds kRelinkWait{5000};

// An HCI command host packet: type 1, opcode (low byte first), parameter length, parameters.
Bytes HciCommand(uint16_t opcode, const Bytes& params = {});
// An ACL host packet on handle 0x001 whose data are `size` bytes carrying `id` in the first
// four (little endian) and a pattern derived from it after, so that a damaged or misplaced
// packet shows.
Bytes AclPacket(uint32_t id, uint16_t size);
// The id of an ACL host packet made by AclPacket, or none when its bytes do not match the
// pattern for that id (a damaged packet).
std::optional<uint32_t> AclId(const Bytes& hostPacket);

// SendDataToInt on a PacketBuffer holding `hostPacket` (the buffer stays ours).
int32_t SendHostPacket(const Bytes& hostPacket);

// True for the Command Complete or Command Status event (host packet) that answers `opcode`.
bool AnswersOpcode(const HostPacket& p, uint16_t opcode);

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the emulator with `config` on the pty master; ASSERTs on failure.
  void StartEmulator(const bcsp_tools::EmulatorConfig& config = {});
  // Installs the host callbacks and opens the slave; ASSERTs that the link came up.
  void OpenLink();
  void StartAndOpen(const bcsp_tools::EmulatorConfig& config = {}) {
    ASSERT_NO_FATAL_FAILURE(StartEmulator(config));
    ASSERT_NO_FATAL_FAILURE(OpenLink());
  }
  // Sends an HCI command and waits for its answer; none when it was refused or unanswered.
  std::optional<HostPacket> Transact(uint16_t opcode, const Bytes& params = {},
                                     milliseconds timeout = kAnswerWait);

  HostEnd& host() { return HostEnd::Get(); }
  bcsp_tools::ControllerEmulator& emulator() { return *emulator_; }

  bcsp_tools::PtyPair pty_;
  std::unique_ptr<bcsp_tools::ControllerEmulator> emulator_;
  uintptr_t handle_ = 0;
  std::string registryPath_;
};

}  // namespace e2e

// The emulator on the sim backend's line, against the whole system, in virtual time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bcsp/bcsp.h"
#include "link/link_layer.h"
#include "platform/sim/sim.h"
#include "sim_line.h"
#include "support/platform.h"

namespace bcsp_tools {
namespace {

using Bytes = std::vector<uint8_t>;

// One packet as the host's receive callback got it, stamped with the virtual time of its arrival
// so that tests can compare exact milliseconds.
struct Received {
  uint64_t time;
  Bytes bytes;
};
// Guards gReceived, which the callback fills while the tests read it.
std::mutex gLock;
std::vector<Received> gReceived;

// Copies the payload, which starts at offset within storage, then frees the packet, so the
// callback owns what it is handed.
int32_t OnData(uintptr_t, PacketBuffer* packet) {
  std::lock_guard<std::mutex> guard(gLock);
  gReceived.push_back(Received{
      sim::Now(),
      Bytes(packet->storage + packet->offset, packet->storage + packet->offset + packet->length)});
  PlatFree(packet);
  return 0;
}

// Unlike a received packet, this one stays the caller's: it is freed here once SendDataToInt
// returns. The length field is 16 bits, so hostPacket must stay below 65536 bytes.
int32_t Send(const Bytes& hostPacket) {
  auto* p = static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + hostPacket.size()));
  p->length = static_cast<uint16_t>(hostPacket.size());
  p->offset = 0;
  std::memcpy(p->storage, hostPacket.data(), hostPacket.size());
  const int32_t sent = SendDataToInt(p);
  std::free(p);
  return sent;
}

class EmulatorSimTest : public ::testing::Test {
 protected:
  void Open(const EmulatorConfig& config = {}) {
    sim::AddDevice(L"COM1");
    emulator_ = std::make_unique<SimLineEmulator>(config);
    emulator_->Start();
    RegisterAddRcvData(&OnData);
    char name[] = "COM1";
    handle_ = OpenCommPort(name);
    ASSERT_NE(handle_, 0u);
  }
  // Both ends in Garrulous: the chip, still Shy when the host's first CONF comes, ignores it,
  // so the host's CONF-RESP comes with its first repeat, 300 ms later.
  void OpenAndSettle() {
    Open();
    sim::RunFor(310);
    ASSERT_EQ(emulator_->State(), EmulatorLinkState::Garrulous);
    ASSERT_EQ(linkLayer.leState, LE_GARRULOUS);
  }
  void TearDown() override {
    if (handle_ != 0) CloseCommPort(0);
    sim::RunFor(10);
    emulator_.reset();
    RegisterAddRcvData(nullptr);
  }
  std::vector<Received> Acl() {
    std::lock_guard<std::mutex> guard(gLock);
    std::vector<Received> acl;
    for (const Received& r : gReceived)
      if (!r.bytes.empty() && r.bytes[0] == 2) acl.push_back(r);
    return acl;
  }
  std::unique_ptr<SimLineEmulator> emulator_;
  uintptr_t handle_ = 0;
};

TEST_F(EmulatorSimTest, LinkComesUpAndTheFirstPacketIsEchoedWithoutARetransmission) {
  Open();
  // The open returns once the host is up; the chip leaves Shy only when the host has answered
  // its SYNC, which a slow scheduler (Wine) can leave for a moment later.
  for (int ms = 0; ms < 1000 && emulator_->State() != EmulatorLinkState::Garrulous; ++ms)
    sim::RunFor(1);
  ASSERT_EQ(emulator_->State(), EmulatorLinkState::Garrulous);
  const Bytes acl{0x02, 0x01, 0x20, 0x03, 0x00, 0xA1, 0xA2, 0xA3};
  const uint64_t sentAt = sim::Now();
  ASSERT_EQ(Send(acl), static_cast<int32_t>(acl.size()));
  sim::RunFor(1000);
  const std::vector<Received> echoed = Acl();
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].bytes, acl);
  EXPECT_EQ(echoed[0].time, sentAt) << "a line without latency answers in the same millisecond";
  const EmulatorStats s = emulator_->Stats();
  EXPECT_EQ(s.retransmissions, 0u);
  EXPECT_EQ(s.outOfOrder, 0u);
  EXPECT_EQ(s.ignoredWhileDown, 0u);
  EXPECT_EQ(emulator_->State(), EmulatorLinkState::Garrulous);
}

TEST_F(EmulatorSimTest, ChipRestartIsSeenByTheHostAndTheLinkComesBack) {
  OpenAndSettle();
  const uint64_t restartAt = sim::Now();
  emulator_->With([](FaultLine& line, EmuTime now) { line.Core().Restart(now); });
  sim::RunFor(2000);
  EXPECT_EQ(emulator_->State(), EmulatorLinkState::Garrulous);
  // One link-up from opening the port, one after the restart.
  EXPECT_EQ(emulator_->Stats().linkUps, 2u);
  bool lost = false;
  {
    std::lock_guard<std::mutex> guard(gLock);
    // Looks for a vendor event (type 4, code 0xFF); the time match rules out such events from the
    // first link-up or the recovery.
    for (const Received& r : gReceived)
      if (r.bytes.size() > 3 && r.bytes[0] == 4 && r.bytes[1] == 0xFF && r.time == restartAt)
        lost = true;
  }
  EXPECT_TRUE(lost) << "the link-lost event comes at the restart's own millisecond";
}

}  // namespace
}  // namespace bcsp_tools

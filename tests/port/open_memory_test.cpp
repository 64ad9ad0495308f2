// The open without memory, on the sim backend: each allocation of the open fails in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "port/port_fixture.h"
#include "support/platform.h"

namespace porttest {
namespace {

// HCI_Read_Local_Version_Information as the host hands it over (type byte first).
const std::vector<uint8_t> kCommand = {0x01, 0x01, 0x10, 0x00};

int32_t SendCommand() {
  auto* packet = static_cast<PacketBuffer*>(PlatAlloc(4 + kCommand.size()));
  packet->length = static_cast<uint16_t>(kCommand.size());
  packet->offset = 0;
  PlatCopyBytes(packet->storage, kCommand.data(), kCommand.size());
  const int32_t accepted = SendDataToInt(packet);
  PlatFree(packet);
  return accepted;
}

// For every N the Nth allocation of the open fails once: the open fails and leaves no block
// behind, or it works and carries a command to the controller. (A missing packet list used
// to give a handle whose every reliable packet was dropped in silence.)
TEST_F(PortTest, OpenFailsCleanlyOrWorksWhicheverAllocationFails) {
  const size_t blocks = sim::LiveBlocks();
  const size_t threads = sim::LiveThreads();
  for (int n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " of the open fails");
    std::atomic<int> calls{0};
    sim::SetAllocFailure([&calls, n](size_t) { return calls.fetch_add(1) + 1 == n; });
    const uintptr_t handle = Open();
    sim::SetAllocFailure(nullptr);
    const int made = calls.load();
    if (handle != 0) {
      sim::RunFor(1000);  // the CONF exchange
      peer().ClearFrames();
      EXPECT_EQ(SendCommand(), static_cast<int32_t>(kCommand.size()));
      sim::RunFor(1000);
      const std::vector<uint8_t> payload(kCommand.begin() + 1, kCommand.end());
      // At least once: the peer's numbering runs on from the earlier opens.
      EXPECT_FALSE(peer()
                       .FramesMatching([&](const testkit::Frame& f) {
                         return f.channel == 5 && f.reliable && f.payload == payload;
                       })
                       .empty());
    }
    EXPECT_EQ(CloseCommPort(0), 1);
    sim::RunUntilIdle();
    EXPECT_EQ(sim::LiveBlocks(), blocks);
    EXPECT_EQ(sim::LiveThreads(), threads);
    if (made < n) break;  // the open made fewer allocations: each has failed once
  }
}

}  // namespace
}  // namespace porttest

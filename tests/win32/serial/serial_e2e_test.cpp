// The whole transport on Windows, through bcsp.dll, against the controller emulator of a
// native Linux build on the other side of the pseudo-terminal that Wine maps to a COM port
// (wine_com_driver --peer emulator:...). BCSP_TEST_COM names the port; without it the tests
// are skipped. They run in one process, one after the other, against one emulator, which
// counts the HCI commands it gets; the driver checks the count afterwards: the one command
// sent here and the HCI_Reset of each of the two closes, three in all.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bcsp/bcsp.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex receivedLock;
std::condition_variable receivedChanged;
std::vector<Bytes> received;

int32_t OnReceive(uintptr_t, PacketBuffer* packet) {
  const uint8_t* data = packet->storage + packet->offset;
  {
    std::lock_guard<std::mutex> guard(receivedLock);
    received.emplace_back(data, data + packet->length);
  }
  receivedChanged.notify_all();
  std::free(packet);
  return 1;
}

bool IsCommandComplete(const Bytes& p, uint8_t opcodeLow, uint8_t opcodeHigh) {
  return p.size() >= 7 && p[0] == 4 && p[1] == 0x0E && p[4] == opcodeLow && p[5] == opcodeHigh;
}

class Win32SerialEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* com = std::getenv("BCSP_TEST_COM");
    if (com == nullptr) {
      GTEST_SKIP() << "BCSP_TEST_COM is not set (run through wine_com_driver)";
    }
    // The form a Windows CE host passes: the colon stays on so short a name, and the backend
    // takes it off.
    name_ = std::string(com) + ":";
    std::vector<char> writable(name_.begin(), name_.end());
    writable.push_back('\0');
    {
      std::lock_guard<std::mutex> guard(receivedLock);
      received.clear();
    }
    RegisterAddRcvData(OnReceive);
    port_ = OpenCommPort(writable.data());
    ASSERT_NE(port_, 0u) << "the link did not come up on " << name_;
  }
  void TearDown() override {
    if (port_ != 0) {
      EXPECT_EQ(CloseCommPort(0), 1);
    }
    RegisterAddRcvData(nullptr);
  }

  static void Send(const Bytes& hostPacket) {
    auto* packet =
        static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + hostPacket.size()));
    ASSERT_NE(packet, nullptr);
    packet->length = static_cast<uint16_t>(hostPacket.size());
    packet->offset = 0;
    std::memcpy(packet->storage, hostPacket.data(), hostPacket.size());
    EXPECT_EQ(SendDataToInt(packet), static_cast<int32_t>(hostPacket.size()));
    std::free(packet);
  }

  // Waits until `done` holds for what has been received; the bound is against a hang only.
  template <typename Done>
  static bool WaitFor(Done done) {
    std::unique_lock<std::mutex> guard(receivedLock);
    return receivedChanged.wait_for(guard, std::chrono::seconds(20), done);
  }

  std::string name_;
  uintptr_t port_ = 0;
};

TEST_F(Win32SerialEndToEnd, TheLinkComesUpACommandIsAnsweredAndTheCloseResetsTheController) {
  Send({0x01, 0x01, 0x10, 0x00});  // HCI_Read_Local_Version_Information
  const bool answered = WaitFor([] {
    for (const Bytes& p : received) {
      if (IsCommandComplete(p, 0x01, 0x10)) return true;
    }
    return false;
  });
  EXPECT_TRUE(answered) << received.size() << " packets, none the command's answer";
}

// The port opens again after the close (the exclusive hold is let go), and a burst of ACL
// data that the emulator echoes comes back whole and in order: every byte passes the Rx
// thread's event wait, on Wine its one-byte fall-back read included.
TEST_F(Win32SerialEndToEnd, AnAclBurstComesBackWholeAndInOrderAfterAReopen) {
  constexpr int kPackets = 200;
  constexpr uint16_t kData = 300;
  std::vector<Bytes> sent;
  for (int i = 0; i < kPackets; ++i) {
    Bytes acl = {0x02, 0x01, 0x20, kData & 0xFF, kData >> 8};
    for (uint16_t j = 0; j < kData; ++j)
      acl.push_back(static_cast<uint8_t>(i * 31 + j));
    sent.push_back(acl);
    Send(acl);
  }
  const bool all = WaitFor([] {
    int acl = 0;
    for (const Bytes& p : received)
      acl += !p.empty() && p[0] == 0x02;
    return acl >= kPackets;
  });
  std::lock_guard<std::mutex> guard(receivedLock);
  EXPECT_TRUE(all);
  std::vector<Bytes> echoed;
  for (const Bytes& p : received) {
    if (!p.empty() && p[0] == 0x02) echoed.push_back(p);
  }
  EXPECT_EQ(echoed, sent);
}

}  // namespace

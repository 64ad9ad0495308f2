// The whole transport on Windows, through bcsp.dll, against the controller emulator of a
// native Linux build on the other side of the pseudo-terminal that Wine maps to a COM port
// (wine_com_driver --peer emulator:...). BCSP_TEST_COM names the port; without it the test is
// skipped. The driver checks the emulator's count of HCI commands afterwards: the one command
// sent here and the HCI_Reset of the close.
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

TEST(Win32SerialEndToEnd, TheLinkComesUpACommandIsAnsweredAndTheCloseResetsTheController) {
  const char* com = std::getenv("BCSP_TEST_COM");
  if (com == nullptr) GTEST_SKIP() << "BCSP_TEST_COM is not set (run through wine_com_driver)";
  // The form a Windows CE host passes: the colon stays on so short a name, and the backend
  // takes it off.
  std::string name = std::string(com) + ":";
  std::vector<char> writable(name.begin(), name.end());
  writable.push_back('\0');

  RegisterAddRcvData(OnReceive);
  const uintptr_t port = OpenCommPort(writable.data());
  ASSERT_NE(port, 0u) << "the link did not come up on " << name;

  // HCI_Read_Local_Version_Information, with its type byte.
  const uint8_t command[4] = {0x01, 0x01, 0x10, 0x00};
  auto* packet = static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + sizeof command));
  ASSERT_NE(packet, nullptr);
  packet->length = sizeof command;
  packet->offset = 0;
  std::memcpy(packet->storage, command, sizeof command);
  EXPECT_EQ(SendDataToInt(packet), static_cast<int32_t>(sizeof command));
  std::free(packet);

  {
    std::unique_lock<std::mutex> guard(receivedLock);
    // A bound against a hang only; the answer comes within milliseconds.
    const bool answered = receivedChanged.wait_for(guard, std::chrono::seconds(10), [] {
      for (const Bytes& p : received) {
        if (IsCommandComplete(p, 0x01, 0x10)) return true;
      }
      return false;
    });
    EXPECT_TRUE(answered) << received.size() << " packets, none the command's answer";
  }
  EXPECT_EQ(CloseCommPort(0), 1);
  RegisterAddRcvData(nullptr);
}

}  // namespace

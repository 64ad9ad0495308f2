// The demonstration's flow as assertions: link up, commands answered locally and by the
// controller, ACL and SCO loopback, a controller restart reported to the host, and close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "e2e_fixture.h"
#include "hci.h"

namespace e2e {
namespace {

using bcsp_tools::ControllerIdentity;
using bcsp_tools::EmulatorConfig;
using ::testing::ElementsAreArray;

// An identity unlike the emulator's default, so that an answer proves it came from this
// controller and was carried intact.
ControllerIdentity TestIdentity() {
  ControllerIdentity id;
  id.bdAddr = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  id.hciVersion = 0x06;
  id.hciRevision = 0x1234;
  id.lmpVersion = 0x07;
  id.manufacturer = 0x0102;
  id.lmpSubversion = 0xBEEF;
  return id;
}

class DemoFlowTest : public E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
    EmulatorConfig config;
    config.identity = TestIdentity();
    ASSERT_NO_FATAL_FAILURE(StartAndOpen(config));
  }
};

TEST_F(DemoFlowTest, OpenReturnsTheHandleThatCallbacksReceive) {
  auto answer = Transact(bcsp_tools::OP_READ_BD_ADDR);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->port, handle_);
  EXPECT_NE(answer->thread, std::this_thread::get_id()) << "received data come on the FSM thread";
  // The controller may still be repeating a CONF that arrived before the host was up.
  const auto deadline = Clock::now() + kAnswerWait;
  while (emulator().State() != bcsp_tools::EmulatorLinkState::Garrulous &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(emulator().State(), bcsp_tools::EmulatorLinkState::Garrulous);
}

TEST_F(DemoFlowTest, HciResetIsAnsweredLocallyBeforeSendReturns) {
  const uint64_t commandsBefore = emulator().Stats().hciCommands;
  EXPECT_EQ(SendHostPacket({1, 0x03, 0x0C, 0x00}), 4);
  // Recorded inside the SendDataToInt call, so no wait is needed.
  auto answers = host().Packets([](const HostPacket&) { return true; });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_THAT(answers[0].bytes, ElementsAreArray({4, 0x0E, 4, 1, 0x03, 0x0C, 0}));
  EXPECT_EQ(answers[0].thread, std::this_thread::get_id());
  EXPECT_EQ(answers[0].port, handle_);
  // A command that does reach the controller, then the count: the reset never did.
  ASSERT_TRUE(Transact(bcsp_tools::OP_READ_BD_ADDR).has_value());
  EXPECT_EQ(emulator().Stats().hciCommands, commandsBefore + 1);
}

struct CommandCase {
  const char* name;
  uint16_t opcode;
  Bytes returnParameters;  // status first, as HCI lays them out for TestIdentity()
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

class ControllerCommandTest : public DemoFlowTest,
                              public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ControllerCommandTest, IsAnsweredByTheControllerWithCommandComplete) {
  const CommandCase& c = GetParam();
  auto answer = Transact(c.opcode);
  ASSERT_TRUE(answer.has_value()) << "no answer to " << c.name;
  // 04 0E len ncmd opcode(2) return parameters.
  Bytes expected{4,
                 0x0E,
                 static_cast<uint8_t>(3 + c.returnParameters.size()),
                 1,
                 static_cast<uint8_t>(c.opcode & 0xFF),
                 static_cast<uint8_t>(c.opcode >> 8)};
  expected.insert(expected.end(), c.returnParameters.begin(), c.returnParameters.end());
  EXPECT_THAT(answer->bytes, ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ControllerCommandTest,
    ::testing::Values(CommandCase{"ReadBdAddr",
                                  bcsp_tools::OP_READ_BD_ADDR,
                                  {0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
                      CommandCase{"ReadLocalVersion",
                                  bcsp_tools::OP_READ_LOCAL_VERSION,
                                  {0x00, 0x06, 0x34, 0x12, 0x07, 0x02, 0x01, 0xEF, 0xBE}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST_F(DemoFlowTest, AclPacketsAreLoopedBackIntactAndInOrder) {
  // The smallest that holds an id, common LE and BR/EDR sizes, and the largest 3-DH5 payload.
  const uint16_t sizes[] = {4, 27, 251, 339, 1021};
  for (uint32_t i = 0; i < std::size(sizes); ++i) {
    const Bytes p = AclPacket(i, sizes[i]);
    ASSERT_EQ(SendHostPacket(p), static_cast<int32_t>(p.size()));
  }
  ASSERT_EQ(host().WaitPackets(IsAcl, std::size(sizes), kAnswerWait), std::size(sizes));
  auto echoes = host().Packets(IsAcl);
  ASSERT_EQ(echoes.size(), std::size(sizes));
  for (uint32_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(echoes[i].bytes, AclPacket(i, sizes[i])) << "echo " << i;
    EXPECT_EQ(echoes[i].port, handle_);
  }
}

TEST_F(DemoFlowTest, ScoIsLoopedBackThroughRcvScoDataInd) {
  constexpr int kPackets = 5;
  constexpr uint8_t kDataBytes = 48;
  ASSERT_NE(StartSco(), 0);
  for (int i = 0; i < kPackets; ++i) {
    Bytes sco{3, 0x02, 0x00, kDataBytes};  // handle 0x002, then the data length
    for (int k = 0; k < kDataBytes; ++k)
      sco.push_back(static_cast<uint8_t>(i * 16 + k));
    ASSERT_EQ(SendHostPacket(sco), static_cast<int32_t>(sco.size()));
  }
  // Unreliable both ways, but a pty loses nothing.
  ASSERT_EQ(host().WaitSco(kPackets, kAnswerWait), static_cast<size_t>(kPackets));
  EXPECT_NE(StopSco(), 0);
  auto sco = host().Sco();
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(sco[i].port, handle_);
    EXPECT_EQ(sco[i].count, kDataBytes);
    ASSERT_EQ(sco[i].data.size(), kDataBytes);
    EXPECT_EQ(sco[i].data[0], static_cast<uint8_t>(i * 16)) << "packet " << i;
    EXPECT_EQ(sco[i].data[kDataBytes - 1], static_cast<uint8_t>(i * 16 + kDataBytes - 1));
    // data follows the type byte and the 3-byte SCO header; base is 4 bytes before the type.
    EXPECT_EQ(sco[i].baseToData, 8);
  }
  EXPECT_TRUE(host().Packets([](const HostPacket& p) { return p.bytes[0] == 3; }).empty())
      << "SCO data must not reach AddRcvData";
}

TEST_F(DemoFlowTest, ControllerRestartGivesLinkLostEventThenLostAndRestoredNotices) {
  // The open returns at SYNC-RESP; before CONF-RESP and before any data a chip's SYNC reads
  // as a repeat and resets nothing. One exchange first, so the restart is one in any state.
  ASSERT_TRUE(Transact(bcsp_tools::OP_READ_BD_ADDR).has_value());
  emulator().Restart();
  auto event =
      host().TakePacket([](const HostPacket& p) { return IsLinkLostEvent(p.bytes); }, kRelinkWait);
  ASSERT_TRUE(event.has_value()) << "no \"Link Lost:QEL!\" event";
  EXPECT_EQ(event->port, handle_);
  auto lost = host().WaitNotice(BCSP_LINK_NOTICE_LPARAM_LOST, kRelinkWait);
  auto restored = host().WaitNotice(BCSP_LINK_NOTICE_LPARAM_RESTORED, kRelinkWait);
  ASSERT_TRUE(lost.has_value());
  ASSERT_TRUE(restored.has_value());
  for (const Notice& n : {*lost, *restored}) {
    EXPECT_EQ(n.message, BCSP_WM_LINK_NOTICE);
    EXPECT_EQ(n.wParam, BCSP_LINK_NOTICE_WPARAM);
  }
  // The in-band event comes first, then the window message, then the restoration.
  EXPECT_LE(event->time, lost->time);
  EXPECT_LE(lost->time, restored->time);
  auto notices = host().Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].lParam, BCSP_LINK_NOTICE_LPARAM_LOST);
  EXPECT_EQ(notices[1].lParam, BCSP_LINK_NOTICE_LPARAM_RESTORED);
  // The restored link carries commands again.
  EXPECT_TRUE(Transact(bcsp_tools::OP_READ_BD_ADDR).has_value());
}

TEST_F(DemoFlowTest, CloseSendsTheControllerAnHciResetAndIsHarmlessTwice) {
  ASSERT_TRUE(Transact(bcsp_tools::OP_READ_BD_ADDR).has_value());
  const uint64_t commandsBefore = emulator().Stats().hciCommands;
  EXPECT_EQ(CloseCommPort(0), 1);
  // The close queues a real HCI_Reset ahead of stopping the link; the close's purge must not
  // throw it away before the controller has read it.
  const auto deadline = Clock::now() + kAnswerWait;
  while (emulator().Stats().hciCommands == commandsBefore && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(emulator().Stats().hciCommands, commandsBefore + 1) << "one command at close";
  EXPECT_EQ(emulator().Stats().lastOpcode, bcsp_tools::OP_RESET);
  EXPECT_EQ(SendHostPacket(HciCommand(bcsp_tools::OP_READ_BD_ADDR)), 0) << "link is down";
  EXPECT_EQ(SendHostPacket(AclPacket(1, 27)), 0);
  EXPECT_EQ(CloseCommPort(0), 1);
  // The local reset answer needs no link.
  EXPECT_EQ(SendHostPacket({1, 0x03, 0x0C, 0x00}), 4);
  EXPECT_TRUE(
      host().TakePacket([](const HostPacket& p) { return p.bytes.size() == 7; }, milliseconds(0)));
}

}  // namespace
}  // namespace e2e

// Opening and closing the port: the order of the steps, their failures and what is left
// behind.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "link/link_layer.h"
#include "port/port_fixture.h"

namespace porttest {
namespace {

using testkit::Frame;

// ----- a successful open and close -----------------------------------------------------------

TEST_F(PortTest, OpenReturnsHandleOnceLinkIsUp) {
  const uint64_t start = sim::Now();
  const uintptr_t handle = Open();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(sim::Now(), start);  // the controller answers at once
  EXPECT_EQ(handle, portState.portHandle.load());
  EXPECT_EQ(portState.portRunning.load(), 1);
  EXPECT_TRUE(sim::DeviceOpen());
  EXPECT_EQ(sim::EventMask(), RX_EVENT_MASK);
  EXPECT_EQ(linkLayer.linkDown.load(), 0);
  EXPECT_TRUE(sim::DebugTexts().empty());
}

TEST_F(PortTest, CloseSendsHciResetBeforeEngineStops) {
  ASSERT_NE(Open(), 0u);
  sim::RunFor(1000);  // let the CONF exchange settle
  peer().ClearFrames();

  const uint64_t start = sim::Now();
  EXPECT_EQ(CloseCommPort(0), 1);
  EXPECT_EQ(sim::Now(), start + RX_END_PAUSE_MS);  // the Rx thread's pause before it ends

  const std::vector<Frame> sent = peer().DataFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, 5);
  EXPECT_TRUE(sent[0].reliable);
  EXPECT_EQ(sent[0].payload, (std::vector<uint8_t>{0x03, 0x0C, 0x00}));
  EXPECT_EQ(sent[0].time, start);

  EXPECT_FALSE(sim::DeviceOpen());
  EXPECT_EQ(sim::EventMask(), 0u);
  EXPECT_EQ(sim::Purges().back(), SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR);
  EXPECT_EQ(portState.portHandle.load(), PLAT_SERIAL_NONE);
  EXPECT_EQ(portState.portRunning.load(), 0);
  EXPECT_EQ(portState.rxThread, nullptr);
  EXPECT_EQ(portState.rxSignal, nullptr);
}

TEST_F(PortTest, OpenAndCloseLeaveNothingBehind) {
  const size_t blocks = sim::LiveBlocks();
  const size_t threads = sim::LiveThreads();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const CommSettings settings{115200, 8, 0, 0, 0};
    ASSERT_NE(SetDefaultCommSettings(&settings), nullptr);
    ASSERT_NE(Open(), 0u);
    EXPECT_EQ(sim::LiveThreads(), threads + 2);  // the FSM thread and the Rx thread
    EXPECT_EQ(CloseCommPort(0), 1);
    sim::RunUntilIdle();
    EXPECT_EQ(sim::LiveThreads(), threads);
    EXPECT_EQ(sim::LiveBlocks(), blocks);
  }
}

TEST_F(PortTest, CloseTwiceOrWithNothingOpenDoesNothingMore) {
  EXPECT_EQ(CloseCommPort(0), 1);
  ASSERT_NE(Open(), 0u);
  EXPECT_EQ(CloseCommPort(0), 1);
  const std::vector<uint32_t> purges = sim::Purges();
  const size_t writes = sim::Writes().size();
  const uint64_t now = sim::Now();

  EXPECT_EQ(CloseCommPort(0), 1);
  EXPECT_EQ(sim::Now(), now);
  EXPECT_EQ(sim::Purges(), purges);
  EXPECT_EQ(sim::Writes().size(), writes);
}

TEST_F(PortTest, OpenWhilePortRunsReopensIt) {
  ASSERT_NE(Open(), 0u);
  const size_t threads = sim::LiveThreads();
  ASSERT_NE(Open(), 0u);
  sim::RunUntilIdle();
  EXPECT_EQ(sim::LiveThreads(), threads);  // the first port's threads have ended
  EXPECT_TRUE(sim::DeviceOpen());
  EXPECT_EQ(linkLayer.linkDown.load(), 0);
}

// ----- port names ----------------------------------------------------------------------------

struct NameCase {
  const char* label;
  std::string given;
  std::wstring device;  // the device that must be opened
  std::string after;    // the caller's string after the open
};
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.label;
}

class PortNameTest : public PortTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PortNameTest, OpensDeviceUnderConvertedName) {
  const NameCase& c = GetParam();
  sim::AddDevice(c.device);
  std::vector<char> buffer(c.given.begin(), c.given.end());
  buffer.push_back('\0');
  EXPECT_NE(OpenCommPort(buffer.data()), 0u);
  EXPECT_EQ(std::string(buffer.data()), c.after);
  EXPECT_TRUE(sim::DebugTexts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, PortNameTest,
    ::testing::Values(NameCase{"ShortNameKeepsColon", "COM1:", L"COM1:", "COM1:"},
                      NameCase{"EightCharactersKeepColon", "ABCDEFG:", L"ABCDEFG:", "ABCDEFG:"},
                      NameCase{"NineCharactersLoseColon", "/dev/tty:", L"/dev/tty", "/dev/tty"},
                      NameCase{"LinuxPathWithoutColon", "/dev/ttyUSB0", L"/dev/ttyUSB0",
                               "/dev/ttyUSB0"},
                      NameCase{"Utf8Name", "/dev/ttyé:", L"/dev/ttyé", "/dev/ttyé"},
                      NameCase{"LongestName", std::string(255, 'n'), std::wstring(255, L'n'),
                               std::string(255, 'n')}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.label; });

// ----- failures ------------------------------------------------------------------------------

struct DeviceFailureCase {
  const char* label;
  std::string name;
  void (*prepare)();
  std::string message;
};
void PrintTo(const DeviceFailureCase& c, std::ostream* os) {
  *os << c.label;
}

class DeviceFailureTest : public SilentPortTest,
                          public ::testing::WithParamInterface<DeviceFailureCase> {};

TEST_P(DeviceFailureTest, FailsAtOnceWithMessageAndStartsNothing) {
  const DeviceFailureCase& c = GetParam();
  c.prepare();
  const size_t blocks = sim::LiveBlocks();
  const uint64_t start = sim::Now();
  EXPECT_EQ(Open(c.name), 0u);
  EXPECT_EQ(sim::Now(), start);
  EXPECT_EQ(sim::DebugTexts(), std::vector<std::string>{c.message});
  EXPECT_EQ(sim::LiveThreads(), 0u);
  EXPECT_EQ(sim::LiveBlocks(), blocks);
  EXPECT_EQ(portState.portHandle.load(), PLAT_SERIAL_NONE);
  EXPECT_EQ(portState.rxThread, nullptr);
  EXPECT_EQ(linkLayer.fsmThread, nullptr);  // no link engine either
}

INSTANTIATE_TEST_SUITE_P(
    Device, DeviceFailureTest,
    ::testing::Values(
        DeviceFailureCase{"Missing", "COM9", [] {}, "[QEL BCSP]ERROR : COM9 do not exist.\r\n"},
        DeviceFailureCase{"Busy", "COM1", [] { sim::SetDeviceBusy(L"COM1", true); },
                          "[QEL BCSP]ERROR : Can not open COM1.\r\n"},
        // Too long to convert: the wide name stays empty even though the device exists.
        DeviceFailureCase{"NameOf256Characters", std::string(256, 'n'),
                          [] { sim::AddDevice(std::wstring(256, L'n')); },
                          "[QEL BCSP]ERROR :  do not exist.\r\n"}),
    [](const ::testing::TestParamInfo<DeviceFailureCase>& info) { return info.param.label; });

struct SetupFailureCase {
  const char* label;
  void (*inject)();
};
void PrintTo(const SetupFailureCase& c, std::ostream* os) {
  *os << c.label;
}

class SetupFailureTest : public SilentPortTest,
                         public ::testing::WithParamInterface<SetupFailureCase> {};

TEST_P(SetupFailureTest, FailsWithoutMessageAndClosesAgain) {
  const size_t blocks = sim::LiveBlocks();
  GetParam().inject();
  const uint64_t start = sim::Now();
  EXPECT_EQ(Open(), 0u);
  EXPECT_EQ(sim::Now(), start);
  EXPECT_TRUE(sim::DebugTexts().empty());
  EXPECT_FALSE(sim::DeviceOpen());
  EXPECT_EQ(portState.portHandle.load(), PLAT_SERIAL_NONE);
  EXPECT_EQ(portState.portRunning.load(), 0);
  sim::RunUntilIdle();
  EXPECT_EQ(sim::LiveThreads(), 0u);
  EXPECT_EQ(sim::LiveBlocks(), blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Setup, SetupFailureTest,
    ::testing::Values(SetupFailureCase{"LineState", [] { sim::FailSetLineState(true); }},
                      SetupFailureCase{"Timeouts", [] { sim::FailSetTimeouts(true); }},
                      SetupFailureCase{"SignalEvent", [] { sim::SetHandleCreateFailure(true); }},
                      SetupFailureCase{"RxThread", [] { sim::SetThreadCreateFailure(true); }}),
    [](const ::testing::TestParamInfo<SetupFailureCase>& info) { return info.param.label; });

TEST_F(SilentPortTest, SilentControllerFailsAfterTenSecondsWithPortClosed) {
  const uint64_t start = sim::Now();
  EXPECT_EQ(Open(), 0u);
  // 10000 ms for the link, then the close waits out the Rx thread's 100 ms pause; the
  // message comes after that.
  const uint64_t end = start + WAIT_FOR_LINK_MS + RX_END_PAUSE_MS;
  EXPECT_EQ(sim::Now(), end);
  const std::vector<sim::DebugLine> lines = sim::DebugLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, L"[QEL BCSP]ERROR : Sync with BT module fail.\r\n");
  EXPECT_EQ(lines[0].time, end);
  EXPECT_FALSE(sim::DeviceOpen());
  sim::RunUntilIdle();
  EXPECT_EQ(sim::LiveThreads(), 0u);
}

TEST_F(SilentPortTest, RxThreadWithoutEventMaskEndsAndCloseDoesNotWait) {
  sim::FailSetEventMask(true);
  const uint64_t start = sim::Now();
  EXPECT_EQ(Open(), 0u);
  // The Rx thread ended at once (no pause), so the close found its end signal waiting.
  EXPECT_EQ(sim::Now(), start + WAIT_FOR_LINK_MS);
  EXPECT_EQ(CountLines("[QEL BCSP]ERROR : Sync with BT module fail.\r\n"), 1u);
}

// An Rx thread held up beyond the close's 3000 ms: the close completes without it, and the
// thread, when it finally ends, still finds its signal valid.
TEST_F(PortTest, CloseGivesUpOnRxThreadAfterThreeSeconds) {
  const size_t blocks = sim::LiveBlocks();
  ASSERT_NE(Open(), 0u);
  sim::RunFor(1000);
  // A frame with a 20-byte payload makes the decoder allocate 27 + 6 bytes on the Rx thread;
  // that allocation sleeps for 5000 ms.
  sim::SetAllocFailure([](size_t size) {
    if (size == 33) PlatSleep(5000);
    return false;
  });
  peer().Send(6, std::vector<uint8_t>(20, 0x11), false, 0, 0);
  sim::RunUntilIdle();

  const uint64_t start = sim::Now();
  EXPECT_EQ(CloseCommPort(0), 1);
  EXPECT_EQ(sim::Now(), start + RX_END_WAIT_MS);
  EXPECT_EQ(portState.rxSignal, nullptr);
  EXPECT_EQ(sim::LiveThreads(), 1u);  // the Rx thread, still asleep

  sim::RunFor(3000);
  EXPECT_EQ(sim::LiveThreads(), 0u);
  EXPECT_EQ(sim::LiveBlocks(), blocks);  // the late thread released the signal
  sim::SetAllocFailure(nullptr);
}

}  // namespace
}  // namespace porttest

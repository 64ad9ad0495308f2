// The sim backend's virtual serial line.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <vector>

#include "platform/sim/sim.h"
#include "support/platform.h"

namespace {

// Drives the simulated serial line through the PlatSerial calls while the sim functions play the
// far end of the wire: they inject bytes, events and errors, script failures and read back what
// was recorded. The fixture adds COM1 and opens it, so a test body starts with a live handle. One
// group of tests blocks a platform thread in the event wait and releases it from the test thread,
// passing the handle in and the outcome back through these atomics. Time is virtual, so those
// tests call RunUntilIdle to let the other thread move on before they look at the results.
std::atomic<PlatSerial> gPort{PLAT_SERIAL_NONE};
std::atomic<int> gWaitResult{-1};  // -1: still waiting; 0 false; 1 true
std::atomic<uint32_t> gWaitEvents{0};

class SimSerial : public ::testing::Test {
 protected:
  // The device has to be added before the open, because opening an unknown name fails. A failed
  // assertion here keeps the test body from running with an invalid handle.
  void SetUp() override {
    sim::AddDevice(L"COM1");
    port_ = PlatSerialOpen(L"COM1");
    ASSERT_NE(port_, PLAT_SERIAL_NONE);
    gPort = port_;
  }

  // A platform thread blocked in the event wait, as the Rx thread is.
  void StartWaiter() {
    // The thread proc is a plain function without an argument, so the lambda captures nothing and
    // takes the port from gPort.
    PlatThread thread = PlatThreadCreate([]() -> uint32_t {
      // A value no case expects: the Closed case wants 0 events, which shows that even a failed
      // wait writes its output.
      uint32_t events = 0xDEAD;
      gWaitResult = PlatSerialWaitEvent(gPort, &events) ? 1 : 0;
      gWaitEvents = events;
      return 0;
    });
    ASSERT_NE(thread, nullptr);
    // Closing the handle does not end the thread; it stays blocked in the wait until a release.
    PlatThreadClose(thread);
    // Lets the new thread run until it blocks. A result still at -1 then proves that the wait did
    // not return by itself.
    sim::RunUntilIdle();
    ASSERT_EQ(gWaitResult, -1);
  }

  PlatSerial port_ = PLAT_SERIAL_NONE;
};

// One way to end a blocked wait: act runs on the test thread, result is the value expected in
// gWaitResult, and events is the mask the wait must hand back.
struct Release {
  const char* name;
  std::function<void(PlatSerial)> act;
  int result;
  uint32_t events;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const Release& release, std::ostream* os) {
  *os << release.name;
}

class SimSerialWait : public SimSerial, public ::testing::WithParamInterface<Release> {};

TEST_P(SimSerialWait, IsReleasedFromAnotherThread) {
  ASSERT_TRUE(PlatSerialSetEventMask(port_, 0xC1));
  StartWaiter();
  GetParam().act(port_);
  sim::RunUntilIdle();
  EXPECT_EQ(gWaitResult, GetParam().result);
  EXPECT_EQ(gWaitEvents, GetParam().events);
  // The waiter has returned from its proc, so no release leaves a thread behind.
  EXPECT_EQ(sim::LiveThreads(), 0u);
}

const uint8_t kBytes[] = {0xC0, 0x01, 0xC0};

// Setting a mask, even the same one again, ends the pending wait with success and no events. Line
// activity ends it with success and the matching bits, and only the close makes it fail.
INSTANTIATE_TEST_SUITE_P(
    Releases, SimSerialWait,
    ::testing::Values(
        Release{"MaskCleared", [](PlatSerial p) { PlatSerialSetEventMask(p, 0); }, 1, 0},
        Release{"MaskSetAgain", [](PlatSerial p) { PlatSerialSetEventMask(p, 0xC1); }, 1, 0},
        Release{"InjectedBytes", [](PlatSerial) { sim::Inject(kBytes, sizeof kBytes); }, 1,
                SERIAL_EV_RXCHAR},
        Release{"BreakAndError",
                [](PlatSerial) { sim::InjectEvents(SERIAL_EV_BREAK | SERIAL_EV_ERR); }, 1,
                SERIAL_EV_BREAK | SERIAL_EV_ERR},
        Release{"Closed", [](PlatSerial p) { PlatSerialClose(p); }, 0, 0}),
    [](const ::testing::TestParamInfo<Release>& info) { return info.param.name; });

TEST_F(SimSerial, EventsOutsideTheMaskAreDiscardedAndBytesRead) {
  // The port is fresh and its mask still empty, so the break event is dropped, but the error code
  // given with it stays until PlatSerialClearError fetches it.
  sim::InjectEvents(SERIAL_EV_BREAK, SERIAL_ERR_BREAK);
  sim::Inject(kBytes, sizeof kBytes);
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
  uint32_t events = 0;
  // The bytes came in before the mask was set, yet the wait still reports them.
  ASSERT_TRUE(PlatSerialWaitEvent(port_, &events));
  EXPECT_EQ(events, SERIAL_EV_RXCHAR);

  // Smaller than the three injected bytes on purpose: the first read takes 2 and leaves 1 pending,
  // and the second succeeds with that 1 instead of waiting to fill the buffer.
  uint8_t buffer[2];
  uint32_t got = 0;
  ASSERT_TRUE(PlatSerialRead(port_, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(sim::PendingRx(), 1u);
  ASSERT_TRUE(PlatSerialRead(port_, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buffer[0], 0xC0);

  uint32_t errors = 0;
  EXPECT_TRUE(PlatSerialClearError(port_, &errors));
  EXPECT_EQ(errors, SERIAL_ERR_BREAK);
  // Fetching the errors also resets them, so the second call succeeds with 0. Both calls are
  // counted.
  EXPECT_TRUE(PlatSerialClearError(port_, &errors));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(sim::ClearErrorCount(), 2);
}

TEST_F(SimSerial, ReadsFailAsScriptedAndPurgeDropsReceivedBytes) {
  sim::Inject(kBytes, sizeof kBytes);
  // Only the next read fails, with 0x1F as the last error; the read at the end of the test
  // succeeds again.
  sim::FailReads(1, 0x1F);
  uint8_t buffer[8];
  // Starts at 99 so that the 0 below must have been written by the failing read.
  uint32_t got = 99;
  EXPECT_FALSE(PlatSerialRead(port_, buffer, sizeof buffer, &got));
  EXPECT_EQ(PlatGetLastError(), 0x1Fu);
  EXPECT_EQ(got, 0u);

  EXPECT_TRUE(PlatSerialPurge(port_, 12));
  EXPECT_TRUE(PlatSerialPurge(port_, 1));
  EXPECT_EQ(sim::Purges(), (std::vector<uint32_t>{12, 1}));
  EXPECT_EQ(sim::PendingRx(), 0u);
  // An empty queue is no error: the read succeeds with a count of 0.
  EXPECT_TRUE(PlatSerialRead(port_, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);
}

TEST_F(SimSerial, WritesFollowTheScriptAndReachTheHook) {
  std::vector<std::vector<uint8_t>> hooked;
  sim::SetWriteHook([&](const uint8_t* bytes, size_t count, uint64_t time) {
    EXPECT_EQ(time, 20u);
    hooked.emplace_back(bytes, bytes + count);
  });
  // One step is used up per write: 2 of 5 bytes accepted, then success with 0, then failure. Once
  // the script is empty, the fourth write takes the whole frame.
  sim::ScriptWrites(
      {{sim::WriteStep::Partial, 2}, {sim::WriteStep::Zero, 0}, {sim::WriteStep::Fail, 0x1F}});
  sim::RunFor(20);
  const uint8_t frame[] = {1, 2, 3, 4, 5};
  uint32_t written = 99;
  struct Expect {
    bool ok;
    uint32_t written;
  };
  for (Expect e : {Expect{true, 2}, Expect{true, 0}, Expect{false, 0}, Expect{true, 5}}) {
    EXPECT_EQ(PlatSerialWrite(port_, frame, sizeof frame, &written), e.ok);
    EXPECT_EQ(written, e.written);
  }
  EXPECT_EQ(sim::WriteCalls(), 4);
  std::vector<std::vector<uint8_t>> expected{{1, 2}, {1, 2, 3, 4, 5}};
  // The hook and the write records see only the writes that moved bytes, so four calls give two
  // entries: the first 2 bytes, then all 5.
  EXPECT_EQ(hooked, expected);
  std::vector<sim::LineWrite> writes = sim::Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].time, 20u);
  EXPECT_EQ(writes[1].bytes, expected[1]);
  EXPECT_EQ(sim::WrittenBytes(), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 5}));
  // The hook refers to the local vector, so it must be gone before the test returns.
  sim::SetWriteHook(nullptr);
}

TEST_F(SimSerial, OpenRefusesMissingBusyAndOpenDevices) {
  // A non-zero start value shows that the open itself resets the code: a missing device leaves 0,
  // while a busy or already open one leaves a non-zero error.
  PlatSetLastError(5);
  EXPECT_EQ(PlatSerialOpen(L"COM7"), PLAT_SERIAL_NONE);
  EXPECT_EQ(PlatGetLastError(), 0u);

  EXPECT_EQ(PlatSerialOpen(L"COM1"), PLAT_SERIAL_NONE);  // already open
  EXPECT_NE(PlatGetLastError(), 0u);

  sim::AddDevice(L"/dev/ttyS1");
  sim::SetDeviceBusy(L"/dev/ttyS1", true);
  EXPECT_EQ(PlatSerialOpen(L"/dev/ttyS1"), PLAT_SERIAL_NONE);
  EXPECT_NE(PlatGetLastError(), 0u);
}

TEST_F(SimSerial, StaleHandleFailsAndReopenStartsFresh) {
  SerialLineState line{};
  ASSERT_TRUE(PlatSerialGetLineState(port_, &line));
  EXPECT_EQ(line.baudRate, 9600u);
  line.baudRate = 57600;
  line.parity = 2;
  ASSERT_TRUE(PlatSerialSetLineState(port_, &line));
  ASSERT_TRUE(PlatSerialSetEventMask(port_, 0xC1));
  ASSERT_TRUE(PlatSerialPurge(port_, 8));
  ASSERT_TRUE(PlatSerialClose(port_));
  EXPECT_FALSE(sim::DeviceOpen());
  EXPECT_EQ(sim::LineState().baudRate, 57600u);  // the records outlive the close

  uint32_t n = 0;
  EXPECT_FALSE(PlatSerialWrite(port_, "x", 1, &n));
  EXPECT_FALSE(PlatSerialSetEventMask(port_, 0));
  EXPECT_FALSE(PlatSerialClose(port_));

  // Reopening the same device gives a new handle value. If the old one were reused, a late call
  // through port_ would act on the new session.
  PlatSerial again = PlatSerialOpen(L"COM1");
  ASSERT_NE(again, PLAT_SERIAL_NONE);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, port_);
  EXPECT_FALSE(PlatSerialPurge(port_, 8));  // the old handle stays stale
  SerialLineState fresh = sim::LineState();
  EXPECT_EQ(fresh.baudRate, 9600u);
  EXPECT_EQ(fresh.byteSize, 8);
  EXPECT_EQ(fresh.parity, 0);
  EXPECT_EQ(fresh.stopBits, 0);
  EXPECT_EQ(sim::EventMask(), 0u);
  // Empty for two reasons: the reopen dropped the earlier record, and the purge through the stale
  // handle was refused without being recorded.
  EXPECT_TRUE(sim::Purges().empty());
}

TEST_F(SimSerial, LineStateTimeoutsAndMaskFailOnRequest) {
  SerialLineState line{};
  PortTimeouts timeouts{1, 0, 1000, 0, 1000};
  // Each setter has its own switch, and it stays in force until turned off; the timeouts are then
  // set again to show that the call recovers.
  sim::FailSetLineState(true);
  sim::FailSetTimeouts(true);
  sim::FailSetEventMask(true);
  EXPECT_FALSE(PlatSerialSetLineState(port_, &line));
  EXPECT_FALSE(PlatSerialSetTimeouts(port_, &timeouts));
  EXPECT_FALSE(PlatSerialSetEventMask(port_, 0xC1));
  sim::FailSetLineState(false);
  sim::FailSetTimeouts(false);
  sim::FailSetEventMask(false);
  EXPECT_TRUE(PlatSerialSetTimeouts(port_, &timeouts));
  EXPECT_EQ(sim::Timeouts().readTotalTimeoutConstant, 1000u);
}

}  // namespace

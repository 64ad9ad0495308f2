// The Rx thread's handling of line events, damaged headers and failed reads, and the SCO
// thread priorities.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "codec/packet.h"
#include "link/link_layer.h"
#include "port/port_fixture.h"

namespace porttest {
namespace {

// The tests drive an open port through a simulated serial device: they inject bytes, events or
// read failures, let the simulation run until idle, and check what the Rx thread did. Debug lines,
// purges and clear counts accumulate in the simulator, so the checks need a cleared log or a
// baseline taken beforehand. RxThreadTest prepares both after the open has settled, and the tests
// built on it compare only what follows. The start and SCO tests need other conditions at open
// time, so they open the port themselves.
constexpr uint32_t kPurgeAll = 15;
const std::string kBreakMessage = "[QEL BCSP]WARNING : Read UART fail (EV_BREAK).\r\n";
const std::string kErrorMessage = "[QEL BCSP]WARNING : Read UART fail (EV_ERR).\r\n";
const std::string kIntegrityMessage = "[QEL BCSP]WARNING : Check Integrity fail.\r\n";

// A running port whose link has settled, with the output and purges of the open set aside.
class RxThreadTest : public PortTest {
 protected:
  // The baseline comes last: the open itself purges the receive buffer, and counting that purge
  // would upset every exact comparison in NewPurges().
  void SetUp() override {
    PortTest::SetUp();
    ASSERT_NE(Open(), 0u);
    sim::RunFor(1000);
    sim::ClearDebugLines();
    purgesBefore_ = sim::Purges().size();
  }
  // Purges requested since the set-up.
  std::vector<uint32_t> NewPurges() const {
    // Relies on the purge history only growing. With one purge at set-up and two since, the copy
    // starts at index 1 and returns the last two.
    const std::vector<uint32_t> all = sim::Purges();
    return std::vector<uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(purgesBefore_),
                                 all.end());
  }

 private:
  size_t purgesBefore_ = 0;
};

// Uses no fixture, since this test looks at the very purge that RxThreadTest sets aside. Device
// and peer must exist before Open().
TEST(RxThreadStartTest, PurgesReceiveBufferAndSetsMask) {
  sim::AddDevice(L"COM1");
  testkit::SimPeer peer(testkit::SimPeer::Mode::Line);
  peer->Cooperate();
  ASSERT_NE(Open(), 0u);
  ASSERT_FALSE(sim::Purges().empty());
  EXPECT_EQ(sim::Purges().front(), SERIAL_PURGE_RXCLEAR);
  EXPECT_EQ(sim::EventMask(), RX_EVENT_MASK);
  CloseCommPort(0);
}

struct LineEventCase {
  const char* label;
  uint32_t events;
  std::vector<std::string> messages;
  size_t fullPurges;
  int clearBreaks;
  int clearErrors;
};
void PrintTo(const LineEventCase& c, std::ostream* os) {
  *os << c.label;
}

class LineEventTest : public RxThreadTest, public ::testing::WithParamInterface<LineEventCase> {};

TEST_P(LineEventTest, ReportsAndClearsInOrder) {
  const LineEventCase& c = GetParam();
  const int breaksBefore = sim::ClearBreakCount();
  const int errorsBefore = sim::ClearErrorCount();
  const uint64_t start = sim::Now();
  // Every row carries the same frame error, so zero clears in the character rows follow from the
  // event bits, not from a missing error.
  sim::InjectEvents(c.events, SERIAL_ERR_FRAME);
  sim::RunUntilIdle();
  EXPECT_EQ(sim::DebugTexts(), c.messages);
  for (const sim::DebugLine& line : sim::DebugLines())
    EXPECT_EQ(line.time, start);
  // A count of 2 expects exactly {15, 15}; an additional purge or one with other flags fails.
  EXPECT_EQ(NewPurges(), std::vector<uint32_t>(c.fullPurges, kPurgeAll));
  EXPECT_EQ(sim::ClearBreakCount() - breaksBefore, c.clearBreaks);
  EXPECT_EQ(sim::ClearErrorCount() - errorsBefore, c.clearErrors);
  EXPECT_EQ(sim::EventMask(), RX_EVENT_MASK);  // armed again for the next event
  EXPECT_EQ(linkLayer.linkDown.load(), 0);
}

// When both bits are set, the handling adds up: a break costs one purge, one break clear and one
// error clear, an error one purge and one error clear, giving 2, 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Events, LineEventTest,
    ::testing::Values(
        LineEventCase{"Break", SERIAL_EV_BREAK, {kBreakMessage}, 1, 1, 1},
        LineEventCase{"Error", SERIAL_EV_ERR, {kErrorMessage}, 1, 0, 1},
        LineEventCase{"BreakAndError",
                      SERIAL_EV_BREAK | SERIAL_EV_ERR,
                      {kBreakMessage, kErrorMessage},
                      2,
                      1,
                      2},
        // Received characters take the pass: the break and error bits are not looked at.
        LineEventCase{"CharactersWithBreak", SERIAL_EV_RXCHAR | SERIAL_EV_BREAK, {}, 0, 0, 0},
        LineEventCase{"CharactersWithBreakAndError",
                      SERIAL_EV_RXCHAR | SERIAL_EV_BREAK | SERIAL_EV_ERR,
                      {},
                      0,
                      0,
                      0}),
    [](const ::testing::TestParamInfo<LineEventCase>& info) { return info.param.label; });

// RxIntegrityFailed carries the state between reads. Three identical frames take it from false to
// true, back to false, and to true again.
TEST_F(RxThreadTest, ReadAfterDamagedHeaderIsDiscarded) {
  // A header whose four bytes do not add up to 0xFF.
  const std::vector<uint8_t> damaged = {0xC0, 0x00, 0x00, 0x00, 0x00, 0xC0};

  sim::Inject(damaged);
  sim::RunUntilIdle();
  EXPECT_EQ(CountLines(kIntegrityMessage), 1u);
  EXPECT_TRUE(RxIntegrityFailed.load());
  // The purge is not made when the damage is found but with the following read.
  EXPECT_TRUE(NewPurges().empty());

  sim::Inject(damaged);  // read and thrown away without decoding
  sim::RunUntilIdle();
  EXPECT_EQ(CountLines(kIntegrityMessage), 1u);
  EXPECT_FALSE(RxIntegrityFailed.load());
  EXPECT_EQ(NewPurges(), std::vector<uint32_t>{kPurgeAll});
  EXPECT_EQ(sim::PendingRx(), 0u);

  sim::Inject(damaged);  // decoded again
  sim::RunUntilIdle();
  EXPECT_EQ(CountLines(kIntegrityMessage), 2u);
  EXPECT_EQ(NewPurges(), std::vector<uint32_t>{kPurgeAll});
  // The third frame left the flag set, which would make the next read be discarded.
  RxIntegrityFailed.store(false);
}

TEST_F(RxThreadTest, FailedReadClearsErrorStateAndGoesOn) {
  const int errorsBefore = sim::ClearErrorCount();
  sim::FailReads(1, 31);
  // Emptied before sending, so the later check for no frames proves that the failed read drew no
  // reply.
  peer().ClearFrames();
  peer().SendReliableNext(5, {0x0E, 0x01, 0x00});
  sim::RunUntilIdle();
  EXPECT_EQ(sim::ClearErrorCount() - errorsBefore, 1);
  EXPECT_TRUE(sim::DebugTexts().empty());
  EXPECT_GT(sim::PendingRx(), 0u);
  EXPECT_TRUE(peer().Frames().empty());

  // The next report reads the bytes that were left waiting; the peer sees them acknowledged.
  sim::InjectEvents(SERIAL_EV_RXCHAR);
  sim::RunUntilIdle();
  EXPECT_EQ(sim::PendingRx(), 0u);
  // An acknowledgement carries the next expected sequence number, so 1 confirms frame 0.
  const auto acked =
      peer().FramesMatching([](const testkit::Frame& f) { return f.IsAckOnly() && f.ack == 1; });
  EXPECT_FALSE(acked.empty());
}

// ----- SCO priorities ------------------------------------------------------------------------

TEST_F(PortTest, ScoRaisesBothThreadsThenRestoresConfiguredPriorities) {
  // Stored before Open(), which applies them. Two different values also reveal a mix-up of the
  // threads on restore.
  sim::RegPutDword(kPriorityKey, L"RxThread", 90);
  sim::RegPutDword(kPriorityKey, L"FSMThread", 110);
  ASSERT_NE(Open(), 0u);
  ASSERT_EQ(sim::ThreadPriority(portState.rxThread), 90);
  ASSERT_EQ(sim::ThreadPriority(linkLayer.fsmThread), 110);

  EXPECT_NE(StartSco(), 0);
  EXPECT_EQ(sim::ThreadPriority(portState.rxThread), SCO_PRIORITY);
  EXPECT_EQ(sim::ThreadPriority(linkLayer.fsmThread), SCO_PRIORITY);

  EXPECT_NE(StopSco(), 0);
  EXPECT_EQ(sim::ThreadPriority(portState.rxThread), 90);
  EXPECT_EQ(sim::ThreadPriority(linkLayer.fsmThread), 110);
}

}  // namespace
}  // namespace porttest

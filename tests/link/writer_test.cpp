// WriteUart, the one writer the link engine uses: partial and zero-length writes, failures.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fixtures/sim/sim_peer.h"
#include "platform/sim/sim.h"
#include "port/port.h"

namespace {

using Step = sim::WriteStep;

// One scripted run of WriteUart: the script says what successive simulated writes do, and the
// fields after count say what must be seen afterwards.
struct WriteCase {
  const char* name;
  // Writes past the end of the script are accepted whole, which is why WholeAtOnce can leave it
  // empty and still expect ten bytes in one call.
  std::vector<Step> script;
  uint32_t count;
  int result;
  int calls;            // PlatSerialWrite calls made
  size_t accepted;      // bytes that reached the line
  std::string message;  // empty for none
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// WriteCase.
void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteUartTest : public ::testing::TestWithParam<WriteCase> {
 protected:
  void SetUp() override { testkit::OpenSimPortForLinkTests(); }
};

TEST_P(WriteUartTest, WritesWholeFrameOrReports) {
  const WriteCase& c = GetParam();
  std::vector<uint8_t> bytes(c.count);
  // The values count up from 1, so a remainder resent from the wrong offset after a partial write
  // shows up as wrong content.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i + 1);
  sim::ScriptWrites(c.script);
  EXPECT_EQ(WriteUart(bytes.data(), c.count), c.result);
  EXPECT_EQ(sim::WriteCalls(), c.calls);
  const std::vector<uint8_t> line = sim::WrittenBytes();
  // Needs accepted <= count, or the end iterator would run past bytes.
  EXPECT_EQ(line, std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.accepted));
  const std::vector<std::string> lines = sim::DebugTexts();
  if (c.message.empty()) {
    EXPECT_TRUE(lines.empty());
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{c.message});
  }
}

std::vector<Step> Zeros(int n) {
  return std::vector<Step>(static_cast<size_t>(n), Step{Step::Zero, 0});
}

// Takes a by value, so the steps of b are appended to a copy.
std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The limit is on zero-length writes in total. In ZerosCountAcrossProgress, five zeros, one
// partial write of 2 bytes and six more zeros make 12 calls; the last is the eleventh zero, so the
// result is 0 with 2 bytes on the line.
INSTANTIATE_TEST_SUITE_P(
    Link, WriteUartTest,
    ::testing::Values(
        WriteCase{"EmptyWritesNothing", {}, 0, 1, 0, 0, ""},
        WriteCase{"WholeAtOnce", {}, 10, 1, 1, 10, ""},
        WriteCase{"PartialsComplete",
                  {{Step::Partial, 3}, {Step::Partial, 3}, {Step::Accept, 0}},
                  10,
                  1,
                  3,
                  10,
                  ""},
        WriteCase{"TenZerosTolerated", Concat(Zeros(10), {{Step::Accept, 0}}), 6, 1, 11, 6, ""},
        WriteCase{"EleventhZeroGivesUpSilently", Zeros(11), 6, 0, 11, 0, ""},
        // Progress in between does not reset the count.
        WriteCase{"ZerosCountAcrossProgress",
                  Concat(Concat(Zeros(5), {{Step::Partial, 2}}), Zeros(6)), 6, 0, 12, 2, ""},
        WriteCase{"FailureReportsLastError",
                  {{Step::Partial, 4}, {Step::Fail, 0x1F}},
                  10,
                  0,
                  2,
                  4,
                  "[QEL BCSP]WARNING : Write UART fail (0x0000001f).\r\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(WriteUartHandleTest, ReadsThePortHandleForEveryWrite) {
  testkit::OpenSimPortForLinkTests();
  // The port is closed under the writer after its first partial write.
  sim::SetWriteHook(
      [](const uint8_t*, size_t, uint64_t) { portState.portHandle = PLAT_SERIAL_NONE; });
  // Only the first write is scripted. A writer that kept its own copy of the handle would go on to
  // send the other seven bytes and return 1.
  sim::ScriptWrites({{Step::Partial, 3}});
  const std::vector<uint8_t> bytes(10, 0x42);
  EXPECT_EQ(WriteUart(bytes.data(), 10), 0);
  sim::SetWriteHook(nullptr);
  EXPECT_EQ(sim::WrittenBytes().size(), 3u);
}

}  // namespace

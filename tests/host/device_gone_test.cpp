// A device that went away (every write fails): the host gets the usual link notices, and
// the write warning once per streak of failures, with the count when the streak ends, rather
// than a line for every frame.
#include <algorithm>
#include <string>

#include "host_fixture.h"
#include "link/link_layer.h"

namespace hosttest {
namespace {

constexpr char kFirstFailure[] = "[QEL BCSP]WARNING : Write UART fail (0x00000005).\r\n";

std::vector<std::string> WriteWarnings() {
  std::vector<std::string> lines = sim::DebugTexts();
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& l) {
                               return l.find("Write UART fail") == std::string::npos;
                             }),
              lines.end());
  return lines;
}

std::string StreakEnd(int failures) {
  return "[QEL BCSP]WARNING : Write UART fail " + std::to_string(failures) + " times in a row.\r\n";
}

class DeviceGoneTest : public LinkedPortTest {
 protected:
  void SetUp() override {
    LinkedPortTest::SetUp();
    RegisterAddRcvData(RecordPacket);
    OpenLinked();
    sim::ClearDebugLines();
  }

  // From now on every write fails with EIO (5), as on an unplugged adapter.
  void Unplug() {
    callsBefore_ = sim::WriteCalls();
    sim::ScriptWrites(std::vector<sim::WriteStep>(10000, {sim::WriteStep::Fail, 5}));
  }
  int FailedWrites() const { return sim::WriteCalls() - callsBefore_; }

  int callsBefore_ = 0;
};

bool LinkLostArrived() {
  for (const Delivery& d : recorder.Packets()) {
    if (d.bytes.size() == 18 && d.bytes[0] == 0x04 && d.bytes[1] == 0xFF) return true;
  }
  return false;
}

TEST_F(DeviceGoneTest, OneWarningPerStreakAndTheLinkLossStillReported) {
  Unplug();
  ASSERT_EQ(Send({0x01, 0x03, 0x10, 0x00}), 4);  // a command that can never be acknowledged
  sim::RunFor(10000);
  EXPECT_FALSE(LinkLostArrived());
  sim::RunFor(1000);  // the 20th retransmission fails at about 10.5 s
  EXPECT_TRUE(LinkLostArrived());
  sim::RunFor(13000);  // link establishment keeps trying (and failing) to write
  const int failed = FailedWrites();
  EXPECT_GT(failed, 40);
  EXPECT_EQ(WriteWarnings(), std::vector<std::string>{kFirstFailure});

  // The close ends the streak: its count follows.
  EXPECT_EQ(CloseCommPort(0), 1);
  EXPECT_EQ(WriteWarnings(), (std::vector<std::string>{kFirstFailure, StreakEnd(failed)}));
}

TEST_F(DeviceGoneTest, AWriteThatSucceedsEndsTheStreak) {
  // The link-establishment writes keep going, each one fails, until the device is back.
  Unplug();
  sim::ScriptWrites(std::vector<sim::WriteStep>(3, {sim::WriteStep::Fail, 5}));
  ASSERT_EQ(Send({0x01, 0x03, 0x10, 0x00}), 4);
  sim::RunFor(3000);
  EXPECT_EQ(WriteWarnings(), (std::vector<std::string>{kFirstFailure, StreakEnd(3)}));

  // A streak of one says all with its first line.
  sim::ClearDebugLines();
  sim::ScriptWrites({{sim::WriteStep::Fail, 5}});
  ASSERT_EQ(Send({0x01, 0x03, 0x10, 0x00}), 4);
  sim::RunFor(3000);
  EXPECT_EQ(WriteWarnings(), std::vector<std::string>{kFirstFailure});
  EXPECT_EQ(CloseCommPort(0), 1);
  EXPECT_EQ(WriteWarnings(), std::vector<std::string>{kFirstFailure});
}

}  // namespace
}  // namespace hosttest

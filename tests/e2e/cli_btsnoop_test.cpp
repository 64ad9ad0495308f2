// The bcsp program as a user runs it: `bcsp hci --port <pty> --btsnoop FILE read-bd-addr`
// as a child process against the emulator on the pty master here, and the capture it writes
// read back by our btsnoop reader and by tshark.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "btsnoop.h"
#include "child_process.h"
#include "e2e_fixture.h"

namespace e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Searches the PATH directories for an executable file, much as posix_spawnp will when it starts
// the program. An unset PATH gives an empty list and so false, and empty entries are passed over.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The emulator runs in this process while the child opens the slave by its path, so OpenLink is
// not used here. Both files carry the process id, which keeps parallel test processes apart.
class CliCaptureTest : public E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartEmulator());
    const std::string stem = ::testing::TempDir() + "bcsp_e2e_cli_" + std::to_string(getpid());
    capturePath_ = stem + ".btsnoop";
    logPath_ = stem + ".log";
  }
  void TearDown() override {
    std::remove(capturePath_.c_str());
    std::remove(logPath_.c_str());
    E2eTest::TearDown();
  }
  // The program reads BCSP_REGISTRY from the environment it inherits from SetUp.
  void RunReadBdAddr() {
    ChildResult r = RunChild(
        {BCSP_CLI_PATH, "hci", "--port", pty_.slavePath, "--btsnoop", capturePath_, "read-bd-addr"},
        logPath_, std::chrono::seconds(25));
    ASSERT_TRUE(r.exited) << "bcsp did not finish:\n" << r.output;
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("00:02:5B:0E:A5:17")) << "the emulator's address, decoded";
  }
  std::string capturePath_;
  std::string logPath_;
};

TEST_F(CliCaptureTest, CaptureOfReadBdAddrIsReadBackByTheBtsnoopReader) {
  // The two clock readings enclose the child's whole run and so bound each timestamp in the
  // capture.
  const int64_t before = bcsp_tools::UnixMicrosNow();
  ASSERT_NO_FATAL_FAILURE(RunReadBdAddr());
  const int64_t after = bcsp_tools::UnixMicrosNow();

  bcsp_tools::BtsnoopCapture capture;
  std::string error;
  ASSERT_TRUE(bcsp_tools::ReadBtsnoop(capturePath_, &capture, &error)) << error;
  EXPECT_EQ(capture.version, bcsp_tools::BTSNOOP_VERSION);
  EXPECT_EQ(capture.datalink, bcsp_tools::BTSNOOP_DATALINK_H4);
  ASSERT_EQ(capture.records.size(), 2u) << "the command and its answer";

  const bcsp_tools::BtsnoopRecord& command = capture.records[0];
  // Packet type 1, opcode 0x1009 with its low byte first, and a parameter length of zero.
  EXPECT_THAT(command.data, ElementsAreArray({1, 0x09, 0x10, 0x00}));
  EXPECT_EQ(command.flags, bcsp_tools::BTSNOOP_FLAG_COMMAND_EVENT);

  const bcsp_tools::BtsnoopRecord& event = capture.records[1];
  // The length 0x0A covers ten bytes: one for the command count, two for the opcode, one for the
  // status and six for the address. The address is sent low byte first, so it reads backwards from
  // 00:02:5B:0E:A5:17.
  EXPECT_THAT(event.data, ElementsAreArray({4, 0x0E, 0x0A, 1, 0x09, 0x10, 0x00, 0x17, 0xA5, 0x0E,
                                            0x5B, 0x02, 0x00}));
  EXPECT_EQ(event.flags,
            bcsp_tools::BTSNOOP_FLAG_COMMAND_EVENT | bcsp_tools::BTSNOOP_FLAG_RECEIVED);

  for (const bcsp_tools::BtsnoopRecord& r : capture.records) {
    // Equal lengths mean that the packet was captured whole.
    EXPECT_EQ(r.originalLength, r.data.size());
    EXPECT_EQ(r.includedLength, r.data.size());
    // Capture times count from btsnoop's own epoch, so the Unix readings are shifted before they
    // are compared.
    EXPECT_GE(r.timestamp, before + bcsp_tools::BTSNOOP_EPOCH_OFFSET_US);
    EXPECT_LE(r.timestamp, after + bcsp_tools::BTSNOOP_EPOCH_OFFSET_US);
  }
  // Equality is allowed because both packets can fall within the same microsecond.
  EXPECT_LE(command.timestamp, event.timestamp);
}

TEST_F(CliCaptureTest, CaptureOfReadBdAddrIsReadByTshark) {
  if (!OnPath("tshark")) GTEST_SKIP() << "tshark is not installed";
  ASSERT_NO_FATAL_FAILURE(RunReadBdAddr());
  // One line per packet: number, direction, protocol and Wireshark's own decoding.
  ChildResult r = RunChild({"tshark", "-r", capturePath_, "-T", "fields", "-e", "frame.number",
                            "-e", "hci_h4.type", "-e", "hci_h4.direction", "-e", "bthci_cmd.opcode",
                            "-e", "bthci_evt.opcode", "-e", "bthci_evt.bd_addr"},
                           logPath_, std::chrono::seconds(25));
  // This run reused the log path, so the output of bcsp has been replaced by that of tshark.
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  // Six fields separated by tabs: a command has no event opcode or address, so the last two are
  // empty. A substring match tolerates warnings that tshark may print to stderr, which lands in
  // the same text.
  EXPECT_THAT(r.output, HasSubstr("1\t0x01\t0x00\t0x1009\t\t\n"));
  EXPECT_THAT(r.output, HasSubstr("2\t0x04\t0x01\t\t0x1009\t00:02:5b:0e:a5:17\n"));
}

}  // namespace
}  // namespace e2e

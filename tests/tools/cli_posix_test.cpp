// The bcsp program run as a user runs it: the demo against libbcsp, and its capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "btsnoop.h"

namespace bcsp_tools {
namespace {

struct RunResult {
  int exitCode = -1;
  std::string output;
};

// Runs the program with `args` (shell words), stdout captured, with its registry file in the
// build tree rather than the user's home.
RunResult RunBcsp(const std::string& args) {
  setenv("BCSP_REGISTRY", BCSP_TEST_DIR "/cli_test_registry.reg", 1);
  std::string command = std::string("'") + BCSP_CLI_PATH + "' " + args;
  RunResult run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    run.output.append(buffer, n);
  int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool Starts(const BtsnoopRecord& r, std::initializer_list<uint8_t> prefix) {
  return r.data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.data.begin());
}

TEST(BcspDemo, RunsToTheEndAndCapturesEveryHostPacket) {
  const std::string capturePath = BCSP_TEST_DIR "/demo_test.btsnoop";
  std::remove(capturePath.c_str());
  RunResult run = RunBcsp("demo --btsnoop '" + capturePath + "'");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (const char* step :
       {"link up", "HCI_Reset answered", "locally", "BD_ADDR 00:02:5B:0E:A5:17",
        "Bluetooth 2.1+EDR", "ACL loopback", "SCO burst", "link lost", "link restored", "closed"}) {
    EXPECT_THAT(run.output, ::testing::HasSubstr(step));
  }

  BtsnoopCapture capture;
  std::string error;
  ASSERT_TRUE(ReadBtsnoop(capturePath, &capture, &error)) << error;
  ASSERT_GE(capture.records.size(), 4u);
  // HCI_Reset down, its local answer up, in that order, first.
  EXPECT_TRUE(Starts(capture.records[0], {0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(capture.records[0].flags, BTSNOOP_FLAG_COMMAND_EVENT);
  EXPECT_TRUE(Starts(capture.records[1], {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(capture.records[1].flags, BTSNOOP_FLAG_COMMAND_EVENT | BTSNOOP_FLAG_RECEIVED);
  int aclDown = 0, aclUp = 0, scoUp = 0, linkLost = 0;
  int64_t previous = 0;
  for (const BtsnoopRecord& r : capture.records) {
    EXPECT_GE(r.timestamp, previous);
    previous = r.timestamp;
    if (r.data[0] == 2) (r.flags & BTSNOOP_FLAG_RECEIVED ? aclUp : aclDown)++;
    if (r.data[0] == 3 && (r.flags & BTSNOOP_FLAG_RECEIVED)) scoUp++;
    if (Starts(r, {0x04, 0xFF, 0x0F, 'L', 'i', 'n', 'k'})) linkLost++;
  }
  EXPECT_EQ(aclDown, 200);
  EXPECT_EQ(aclUp, 200);
  EXPECT_GT(scoUp, 0);
  EXPECT_EQ(linkLost, 1);
  // Plausible wall-clock times: after 2020 in btsnoop's epoch.
  EXPECT_GT(capture.records[0].timestamp, BTSNOOP_EPOCH_OFFSET_US + 1'577'836'800'000'000LL);
}

}  // namespace
}  // namespace bcsp_tools

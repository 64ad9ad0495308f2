// `bcsp bccmd` as a user types it, as a child process against the emulated chip on the pty
// master here: versions, the baud switch there and back, a refused rate, psload of a file
// with comments, a bad line and an unknown key, and a chip that does not answer BCCMD.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "e2e_fixture.h"
#include "ps_bccmd_handler.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Takes every request and answers none.
class DeafBccmd : public bcsp_tools::BccmdHandler {
 public:
  bool OnRequest(const uint8_t*, size_t, bcsp_tools::BccmdAction*) override { return true; }
};

// Takes the new rate key but reboots at the old rate, as a chip whose firmware ignores it.
class StubbornChip : public bcsp_tools::PsBccmdHandler {
 public:
  StubbornChip() : PsBccmdHandler(bcsp_tools::PsStore(*bcsp_tools::FindPsChip("bc4"))) {}
  bool OnRequest(const uint8_t* payload, size_t count, bcsp_tools::BccmdAction* action) override {
    const bool handled = PsBccmdHandler::OnRequest(payload, count, action);
    // The base class runs first, so the request is handled and answered as on an ordinary chip.
    // Zeroing the rate afterwards takes away just the switch, and has to come last or the base
    // class could set it again.
    action->baudAfterReboot = 0;
    return handled;
  }
};

// This process never opens the slave; the child does. A test first starts a chip with StartChip,
// then calls Bccmd once for each session. The emulator and its handler live on between calls, so a
// rate or key set by one run is still there for the next.
class CliBccmdTest : public E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
    const std::string stem = ::testing::TempDir() + "bcsp_e2e_bccmd_" + std::to_string(getpid());
    logPath_ = stem + ".log";
    psrPath_ = stem + ".psr";
  }
  void TearDown() override {
    std::remove(logPath_.c_str());
    std::remove(psrPath_.c_str());
    E2eTest::TearDown();
  }
  void StartChip(bcsp_tools::BccmdHandler* handler) {
    bcsp_tools::EmulatorConfig config;
    config.baud = 115200;
    // A pty carries bytes whatever speed is set on it, so a rate mismatch shows only if the
    // emulator compares the rates itself.
    config.checkPeerRate = true;
    emulator_ = std::make_unique<bcsp_tools::ControllerEmulator>(config, nullptr, handler);
    ASSERT_TRUE(emulator_->Start(pty_.master));
  }
  // bcsp bccmd --port <pty> ARGS...
  ChildResult Bccmd(std::vector<std::string> args) {
    std::vector<std::string> argv{BCSP_CLI_PATH, "bccmd", "--port", pty_.slavePath};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each run truncates the same log, but r.output is a copy, so an earlier result stays valid.
    return RunChild(argv, logPath_, std::chrono::seconds(40));
  }

  // TearDown stops the emulator before the fixture's members are destroyed, so tests that use this
  // handler need no Stop of their own.
  bcsp_tools::PsBccmdHandler chip_{bcsp_tools::PsStore(*bcsp_tools::FindPsChip("bc4"))};
  std::string logPath_;
  std::string psrPath_;
};

TEST_F(CliBccmdTest, ReadsVersionsAndKeysDecoded) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  ChildResult r = Bccmd({"buildid", "chipver", "chiprev", "psget", "bdaddr", "psget", "&01be"});
  // Fatal, because after a timeout the status is -1 and the output may be cut short, which would
  // make the later checks misleading.
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("build id: 0x0c5c (3164)\n"));
  EXPECT_THAT(r.output, HasSubstr("chip version: 0x0003 (3)\n"));
  EXPECT_THAT(r.output, HasSubstr("chip revision: 0x00e2 (226)\n"));
  // The address is spread over the words with its low part first: 0002 gives 00:02, 005b gives 5B,
  // 000e gives 0E and a517 gives A5:17.
  EXPECT_THAT(r.output, HasSubstr("&0001 (bdaddr) = 000e a517 005b 0002  (00:02:5B:0E:A5:17)"));
  // The word fits rate * 4096 / 1000000, rounded: 115200 gives 471.86, so 472, which is 0x01d8.
  EXPECT_THAT(r.output, HasSubstr("&01be (uart_baud) = 01d8  (115200 baud)"));
}

TEST_F(CliBccmdTest, BaudSwitchThereAndBackAsAUserTypesIt) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  ChildResult r = Bccmd({"baud", "921600"});
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("baud: 115200 -> 921600 in "));
  // A value read after the switch shows that both ends moved, not merely that the chip accepted
  // the request.
  EXPECT_THAT(r.output, HasSubstr("build id 0x0c5c read at 921600"));
  // The chip stays at the new rate: a new session opens there.
  // In RAM: a power cycle would bring the chip back at its stored rate.
  r = Bccmd({"--baud", "921600", "--store", "ram", "psget", "uart_baud", "baud", "115200"});
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  // By the same formula 921600 gives 3774.87, so 3775, which is 0x0ebf. The key is read before the
  // second switch, so it still shows the rate set by the first run.
  EXPECT_THAT(r.output, HasSubstr("= 0ebf  (921600 baud)"));
  EXPECT_THAT(r.output, HasSubstr("baud: 921600 -> 115200 in "));
}

TEST_F(CliBccmdTest, ASwitchTheChipDoesNotFollowSaysHowToRecover) {
  // A local handler is destroyed when the test body ends, which is before TearDown stops the
  // emulator. That is why this test stops it explicitly.
  StubbornChip stubborn;
  ASSERT_NO_FATAL_FAILURE(StartChip(&stubborn));
  ChildResult r = Bccmd({"baud", "921600"});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("bcsp bccmd: baud: the link did not come back at 921600 baud"));
  EXPECT_THAT(r.output, HasSubstr("power-cycle it"));
  // The old rate has to be named too, since this chip is still listening there.
  EXPECT_THAT(r.output, HasSubstr("or at 115200"));
  emulator_->Stop();  // before `stubborn` goes
}

TEST_F(CliBccmdTest, ARefusedRateIsOneClearLine) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  ChildResult r = Bccmd({"baud", "3000000"});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1);
  // Comparing the whole of stdout and stderr makes any additional line a failure, which a
  // substring match would let through.
  EXPECT_EQ(r.output,
            "bcsp bccmd: baud: the controller refused 3000000 baud (bad request); still at 115200 "
            "baud\n");
}

TEST_F(CliBccmdTest, PsloadReportsEveryLineAndStopsUnlessToldToKeepGoing) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  std::ofstream(psrPath_) << "// bench settings\n"
                             "&0100 = 0001 // first\n"
                             "&7fff = 0002\n"
                             "&0101 = 0003\n";
  ChildResult r = Bccmd({"--store", "ram", "psload", psrPath_});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("line 2: &0100: ok\n"));
  EXPECT_THAT(r.output, HasSubstr("line 3: &7fff: no access\n"));
  EXPECT_THAT(r.output, HasSubstr("stopped at line 3\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("&0101")));

  r = Bccmd({"--store", "ram", "--keep-going", "psload", psrPath_, "psget", "0x0101"});
  ASSERT_TRUE(r.exited) << r.output;
  // Carrying on past a bad key does not turn the run into a success: the exit status still reports
  // the failure.
  EXPECT_EQ(r.status, 1) << "one key failed";
  EXPECT_THAT(r.output, HasSubstr("line 4: &0101: ok\n"));
  EXPECT_THAT(r.output, HasSubstr("bcsp bccmd: psload: 1 failure(s) in "));

  std::ofstream(psrPath_) << "&0100 = 0001\nthis is not a key\n";
  r = Bccmd({"psload", psrPath_});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("line 2: expected \"&KEY = WORD...\""));
  EXPECT_THAT(r.output, HasSubstr("nothing set"));
}

TEST_F(CliBccmdTest, PssetWithoutAStoreReachesTheChipsPsFile) {
  std::string error;
  // The file is attached before the emulator starts serving requests from this store.
  ASSERT_TRUE(chip_.Device().Store().AttachFile(psrPath_, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  ChildResult r = Bccmd({"psset", "0x0100", "12ab", "0003", "psclr", "uart_baud"});
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("set &0100 = 12ab 0003\n"));
  // The file is read directly, without trusting the program's own report. There is no wait, so the
  // key must be in the file by the time the child has exited.
  std::ifstream in(psrPath_);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("&0100 = 12ab 0003\n"));
}

TEST_F(CliBccmdTest, AChipThatDoesNotAnswerSaysSo) {
  DeafBccmd deaf;
  ASSERT_NO_FATAL_FAILURE(StartChip(&deaf));
  // The short limit keeps the test quick, and the message must repeat the same number.
  ChildResult r = Bccmd({"--timeout-ms", "300", "buildid"});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("bcsp bccmd: buildid: no answer within 300 ms"));
  emulator_->Stop();  // before `deaf` goes
}

TEST_F(CliBccmdTest, UsageErrorsExitTwo) {
  // A working chip is on the line, so a failure below cannot come from a silent link.
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces after it could not supply one.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"frobnicate"},
                                               {"psget"},
                                               {"psget", "nokey"},
                                               {"psset", "bdaddr"},
                                               {"baud", "fast"},
                                               {"--store", "disk", "buildid"}}) {
    ChildResult r = Bccmd(args);
    ASSERT_TRUE(r.exited) << r.output;
    // Status 2 sets a malformed command line apart from the status 1 that the other tests expect
    // when an accepted command fails.
    EXPECT_EQ(r.status, 2) << args[0] << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr("bcsp bccmd: ")) << args[0];
  }
}

}  // namespace
}  // namespace e2e

// `bcsp bccmd` as a user types it, as a child process against the emulated chip on the pty
// master here: versions, the baud switch there and back, a refused rate, psload of a file
// with comments, a bad line and an unknown key, a chip that does not answer BCCMD, pslist,
// psread and pscheck, per-command stores, and the chip's identity after psset and resets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bccmd_pdu.h"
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
  // Returning true with the action untouched marks the request as handled but leaves no reply to
  // send, so the asking program runs into its own timeout.
  bool OnRequest(const uint8_t*, size_t, bcsp_tools::BccmdAction*) override { return true; }
};

// Takes the new rate key but reboots at the old rate, as a chip whose firmware ignores it.
class StubbornChip : public bcsp_tools::PsBccmdHandler {
 public:
  StubbornChip() : PsBccmdHandler(bcsp_tools::PsStore(*bcsp_tools::FindPsChip("bc4"))) {}
  bool OnRequest(const uint8_t* payload, size_t count, bcsp_tools::BccmdAction* action) override {
    const bool handled = PsBccmdHandler::OnRequest(payload, count, action);
    // This must come after the base call, which fills in the action. Its reply stays, so the
    // program sees the key accepted and only the change of rate is lost.
    action->baudAfterReboot = 0;
    return handled;
  }
};

// A chip whose firmware has no key walk: psnext is "no such variable".
class ChipWithoutPsnext : public bcsp_tools::PsBccmdHandler {
 public:
  ChipWithoutPsnext() : PsBccmdHandler(bcsp_tools::PsStore(*bcsp_tools::FindPsChip("bc4"))) {}
  bool OnRequest(const uint8_t* payload, size_t count, bcsp_tools::BccmdAction* action) override {
    std::optional<bcsp_tools::bccmd::Pdu> pdu = bcsp_tools::bccmd::Decode(payload, count);
    // A payload that does not decode goes to the base class too, so this class changes the answer
    // to psnext and to nothing else.
    if (!pdu || pdu->varId != bcsp_tools::bccmd::VARID_PS_NEXT) {
      return PsBccmdHandler::OnRequest(payload, count, action);
    }
    // The decoded request is turned into its own answer. Everything but type and status goes back
    // as it came, so the program can match the answer to its request.
    pdu->type = bcsp_tools::bccmd::GETRESP;
    pdu->status = bcsp_tools::bccmd::STATUS_NO_SUCH_VARID;
    action->reply = bcsp_tools::bccmd::Encode(*pdu);
    return true;
  }
};

class CliBccmdTest : public E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
    // The process id keeps test processes that run side by side from sharing these files.
    const std::string stem = ::testing::TempDir() + "bcsp_e2e_bccmd_" + std::to_string(getpid());
    logPath_ = stem + ".log";
    psrPath_ = stem + ".psr";
  }
  void TearDown() override {
    std::remove(logPath_.c_str());
    std::remove(psrPath_.c_str());
    // One test makes this FIFO. For the others the remove fails, and the ignored result makes that
    // harmless.
    std::remove((psrPath_ + ".fifo").c_str());
    E2eTest::TearDown();
  }
  // The handler is borrowed, not owned: it must live until the emulator is stopped. A test that
  // passes a local handler therefore calls Stop() itself before returning.
  void StartChip(bcsp_tools::BccmdHandler* handler) {
    bcsp_tools::EmulatorConfig config;
    config.baud = 115200;
    // A pty carries bytes whatever rates its two ends are set to, so a host at the wrong rate
    // would go unnoticed without this check.
    config.checkPeerRate = true;
    emulator_ = std::make_unique<bcsp_tools::ControllerEmulator>(config, nullptr, handler);
    // A failed ASSERT returns from this helper but not from its caller, which is why the tests
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(emulator_->Start(pty_.master));
  }
  // bcsp bccmd --port <pty> ARGS...
  ChildResult Bccmd(std::vector<std::string> args) { return Bcsp("bccmd", std::move(args)); }
  // Each call is a new process and a new session on the same pty, so whatever carries over from
  // one call to the next is held by the chip. After 40 seconds the child is killed and `exited`
  // stays false, hence the check of it ahead of the status.
  ChildResult Bcsp(const char* sub, std::vector<std::string> args) {
    std::vector<std::string> argv{BCSP_CLI_PATH, sub, "--port", pty_.slavePath};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, logPath_, std::chrono::seconds(40));
  }
  // The address and name the chip's HCI side answers with, as `bcsp hci` prints them.
  std::string Identity() {
    // 0x03 and 0x0014 are the OGF and OCF of HCI Read Local Name. The check below is an EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    ChildResult r = Bcsp("hci", {"read-bd-addr", "cmd", "0x03", "0x0014"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::string out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("BD_ADDR ") != std::string::npos ||
          line.find("local name") != std::string::npos)
        out += line.substr(line.find_first_not_of(' ')) + "\n";
    }
    return out;
  }

  // The emulator works on this object directly, so keys set by one child process are there for the
  // next, and a test can look into the store itself while the chip is stopped.
  bcsp_tools::PsBccmdHandler chip_{bcsp_tools::PsStore(*bcsp_tools::FindPsChip("bc4"))};
  std::string logPath_;
  std::string psrPath_;
};

TEST_F(CliBccmdTest, ReadsVersionsAndKeysDecoded) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  ChildResult r = Bccmd({"buildid", "chipver", "chiprev", "psget", "bdaddr", "psget", "&01be"});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("build id: 0x0c5c (3164)\n"));
  EXPECT_THAT(r.output, HasSubstr("chip version: 0x0003 (3)\n"));
  EXPECT_THAT(r.output, HasSubstr("chip revision: 0x00e2 (226)\n"));
  // The address is spread over the words: 0002 is the top two bytes, 005b gives 5B, and 000e with
  // a517 gives 0E:A5:17.
  EXPECT_THAT(r.output, HasSubstr("&0001 (bdaddr) = 000e a517 005b 0002  (00:02:5B:0E:A5:17)"));
  // The key holds the rate times 0.004096, rounded: 115200 gives 471.9, so 472 or 01d8. In the
  // same way 921600 gives 3775, the 0ebf of the next test.
  EXPECT_THAT(r.output, HasSubstr("&01be (uart_baud) = 01d8  (115200 baud)"));
}

TEST_F(CliBccmdTest, BaudSwitchThereAndBackAsAUserTypesIt) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  ChildResult r = Bccmd({"baud", "921600"});
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  // The text stops at "in " because the elapsed time that follows differs from run to run.
  EXPECT_THAT(r.output, HasSubstr("baud: 115200 -> 921600 in "));
  EXPECT_THAT(r.output, HasSubstr("build id 0x0c5c read at 921600"));
  // The chip stays at the new rate: a new session opens there.
  // In RAM: a power cycle would bring the chip back at its stored rate.
  r = Bccmd({"--baud", "921600", "--store", "ram", "psget", "uart_baud", "baud", "115200"});
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("= 0ebf  (921600 baud)"));
  EXPECT_THAT(r.output, HasSubstr("baud: 921600 -> 115200 in "));
}

TEST_F(CliBccmdTest, ASwitchTheChipDoesNotFollowSaysHowToRecover) {
  StubbornChip stubborn;
  ASSERT_NO_FATAL_FAILURE(StartChip(&stubborn));
  ChildResult r = Bccmd({"baud", "921600"});
  ASSERT_TRUE(r.exited) << r.output;
  // The chip took the key and rebooted at 115200 while the program tries 921600. That counts as a
  // failed command, status 1, not as a usage error, status 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("bcsp bccmd: baud: the link did not come back at 921600 baud"));
  EXPECT_THAT(r.output, HasSubstr("power-cycle it"));
  EXPECT_THAT(r.output, HasSubstr("or at 115200"));
  emulator_->Stop();  // before `stubborn` goes
}

TEST_F(CliBccmdTest, ARefusedRateIsOneClearLine) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  ChildResult r = Bccmd({"baud", "3000000"});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so any extra line, such as a second error after the refusal,
  // fails the test.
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
  // &0101 is a good line after the bad one; its absence shows that loading really stopped there.
  EXPECT_THAT(r.output, Not(HasSubstr("&0101")));

  r = Bccmd({"--store", "ram", "--keep-going", "psload", psrPath_, "psget", "0x0101"});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1) << "one key failed";
  EXPECT_THAT(r.output, HasSubstr("line 4: &0101: ok\n"));
  EXPECT_THAT(r.output, HasSubstr("bcsp bccmd: psload: 1 failure(s) in "));

  // The first line is valid, yet "nothing set" is expected: one line that does not parse keeps the
  // whole file from being loaded, unlike a key that the chip refuses.
  std::ofstream(psrPath_) << "&0100 = 0001\nthis is not a key\n";
  r = Bccmd({"psload", psrPath_});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("line 2: expected \"&KEY = WORD...\""));
  EXPECT_THAT(r.output, HasSubstr("nothing set"));
}

TEST_F(CliBccmdTest, PssetWithoutAStoreReachesTheChipsPsFile) {
  std::string error;
  // The file is attached before the chip starts, because the store may be touched from here only
  // while the chip is not running.
  ASSERT_TRUE(chip_.Device().Store().AttachFile(psrPath_, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  ChildResult r = Bccmd({"psset", "0x0100", "12ab", "0003", "psclr", "uart_baud"});
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("set &0100 = 12ab 0003\n"));
  // The chip is still running here, so the key has to be in the file by the time the child has
  // exited.
  std::ifstream in(psrPath_);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("&0100 = 12ab 0003\n"));
}

TEST_F(CliBccmdTest, AChipThatDoesNotAnswerSaysSo) {
  DeafBccmd deaf;
  ASSERT_NO_FATAL_FAILURE(StartChip(&deaf));
  ChildResult r = Bccmd({"--timeout-ms", "300", "buildid"});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("bcsp bccmd: buildid: no answer within 300 ms"));
  emulator_->Stop();  // before `deaf` goes
}

TEST_F(CliBccmdTest, UsageErrorsExitTwo) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  // The first element spells out its type because the loop's list type is deduced from it; bare
  // braces alone would give the compiler nothing to deduce. The cases are an unknown command, a
  // missing key, an unknown key name, a key without words, a rate that is no number and an unknown
  // store.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"frobnicate"},
                                               {"psget"},
                                               {"psget", "nokey"},
                                               {"psset", "bdaddr"},
                                               {"baud", "fast"},
                                               {"--store", "disk", "buildid"}}) {
    ChildResult r = Bccmd(args);
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.status, 2) << args[0] << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr("bcsp bccmd: ")) << args[0];
  }
}

TEST_F(CliBccmdTest, PslistPsreadAndPscheckAgainstTheChip) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  // The store option belongs to psset alone, yet pslist with the default store still lists 0x0100,
  // so the default view includes RAM.
  ChildResult r = Bccmd({"psset", "--store", "ram", "0x0100", "1234", "pslist"});
  ASSERT_TRUE(r.exited) << r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("&0001 bdaddr (4 words): Bluetooth device address"));
  EXPECT_THAT(r.output, HasSubstr("&0100 (not in the key table: meaning unknown)\n"));
  EXPECT_THAT(r.output, HasSubstr("&01be uart_baud (1 word): UART line rate"));

  r = Bccmd({"psread"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The RAM key set by the previous child is still in the chip and makes the third key. It has no
  // name in the key table, so its line ends without a comment.
  EXPECT_EQ(r.output,
            "// bcsp bccmd psread: 3 key(s), store default\n"
            "&0001 = 000e a517 005b 0002 // bdaddr\n"
            "&0100 = 1234\n"
            "&01be = 01d8 // uart_baud\n");
  std::ofstream(psrPath_) << r.output << "&0101 = 0001 0002\n";
  r = Bccmd({"pscheck", psrPath_});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("line 3: &0100: unchanged\n"));
  EXPECT_THAT(r.output, HasSubstr("line 5: &0101: would set 0001 0002 (now unset)\n"));
  EXPECT_THAT(r.output, HasSubstr("4 key(s) checked, nothing written\n"));
  r = Bccmd({"psget", "0x0101"});
  EXPECT_EQ(r.status, 1) << "pscheck wrote nothing: " << r.output;
  EXPECT_THAT(r.output, HasSubstr("psget: no value"));

  // What psread printed is what psload reads.
  r = Bccmd({"--store", "implementation", "psload", psrPath_, "psget", "0x0101"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("4 key(s) set\n"));
  EXPECT_THAT(r.output, HasSubstr("&0101 = 0001 0002\n"));
}

TEST_F(CliBccmdTest, AChipWithoutAKeyWalkSaysSo) {
  ChipWithoutPsnext chip;
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip));
  ChildResult r = Bccmd({"psread"});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output,
            "bcsp bccmd: psread: the controller does not walk its keys (psnext, variable 0x3005: "
            "no such variable); psget reads one key at a time\n");
  emulator_->Stop();  // before `chip` goes
}

TEST_F(CliBccmdTest, AStoreAfterACommandIsThatCommandsOnly) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  // Everyone's store is implementation; the first psset writes RAM instead.
  ChildResult r = Bccmd({"--store", "implementation", "psset", "0x0100", "0001", "--store", "ram",
                         "psset", "0x0101", "0002", "psget", "--store", "ram", "0x0100"});
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("set &0100 = 0001\nset &0101 = 0002\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("psget: no value"))) << "0x0100 is in RAM";
  emulator_->Stop();  // the store is read here only while the chip is stopped
  bcsp_tools::PsWords v;
  ASSERT_EQ(chip_.Device().Store().Get(0x0100, bcsp_tools::bccmd::STORE_RAM, &v),
            bcsp_tools::PsResult::Ok);
  ASSERT_EQ(chip_.Device().Store().Get(0x0101, bcsp_tools::bccmd::STORE_IMPLEMENTATION, &v),
            bcsp_tools::PsResult::Ok);
  // This would find a value if the first psset's store had leaked into the second.
  EXPECT_EQ(chip_.Device().Store().Get(0x0101, bcsp_tools::bccmd::STORE_RAM, &v),
            bcsp_tools::PsResult::NoValue);
  // The chip is stopped by now, so status 2 comes from checking the arguments and needs no answer
  // from it.
  r = Bccmd({"pslist", "--store", "disk"});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_THAT(r.output, HasSubstr("bcsp bccmd: bad store \"disk\""));
}

TEST_F(CliBccmdTest, TheChipsAddressAndNameFollowItsStoreAcrossResets) {
  ASSERT_NO_FATAL_FAILURE(StartChip(&chip_));
  EXPECT_EQ(Identity(), "BD_ADDR 00:02:5B:0E:A5:17\nlocal name \"BCSP Emulator\"\n");
  // Name words hold two characters each, low byte first: 6c41 is "Al", 6369 is "ic" and 0065 is
  // "e" with a closing zero.
  ChildResult r = Bccmd(
      {"psset", "bdaddr", "0011", "2233", "0044", "5566", "psset", "name", "6c41", "6369", "0065"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("(55:66:44:11:22:33)"));
  EXPECT_THAT(r.output, HasSubstr("(\"Alice\")"));
  // psset changes the store at once, but the HCI side goes on answering with what it took over at
  // its last boot.
  EXPECT_EQ(Identity(), "BD_ADDR 00:02:5B:0E:A5:17\nlocal name \"BCSP Emulator\"\n")
      << "until the next boot";
  ASSERT_EQ(Bccmd({"warmreset"}).status, 0);
  EXPECT_EQ(Identity(), "BD_ADDR 55:66:44:11:22:33\nlocal name \"Alice\"\n");
  // A RAM address holds until a cold reset.
  ASSERT_EQ(
      Bccmd({"--store", "ram", "psset", "bdaddr", "0011", "2233", "0044", "7777", "warmreset"})
          .status,
      0);
  // The RAM value hides the stored one, and only its last word differs, which changes 55:66 to
  // 77:77. The cold reset below drops it and the stored address shows again.
  EXPECT_EQ(Identity(), "BD_ADDR 77:77:44:11:22:33\nlocal name \"Alice\"\n");
  ASSERT_EQ(Bccmd({"coldreset"}).status, 0);
  EXPECT_EQ(Identity(), "BD_ADDR 55:66:44:11:22:33\nlocal name \"Alice\"\n");
}

TEST_F(CliBccmdTest, AFileThatIsNoPsrFileCostsNoLinkUp) {
  // A chip that never answers: the refusal comes before any open.
  DeafBccmd deaf;
  ASSERT_NO_FATAL_FAILURE(StartChip(&deaf));
  const std::string fifo = psrPath_ + ".fifo";
  // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never ends. A program
  // that simply read its file would hang on either one and fail the `exited` check.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [command, file, reason] :
       {std::tuple<const char*, std::string, std::string>{
            "psload", "/dev/zero", "/dev/zero is a character device, not a .psr file"},
        {"pscheck", fifo, fifo + " is a FIFO, not a .psr file"}}) {
    ChildResult r = Bccmd({command, file});
    ASSERT_TRUE(r.exited) << command << ": " << r.output;
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "bcsp bccmd: " + std::string(command) + ": " + reason + "\n");
  }
  // The count covers both runs, so neither command brought up a link before refusing its file.
  EXPECT_EQ(emulator_->Stats().linkUps, 0u);
  emulator_->Stop();  // before `deaf` goes
}

}  // namespace
}  // namespace e2e

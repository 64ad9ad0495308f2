// `bcsp hci` against `bcsp emulate`, as a user runs them: stop signals, output as it comes,
// what a run leaves behind, the vendor tunnel, and the serial option group that every
// port-opening subcommand shares.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_process.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A directory of this test's own, removed with what it holds at the end; the registry file
// the program reads lives in it.
class PrivateDir {
 public:
  PrivateDir() {
    std::string pattern = std::string(BCSP_TEST_DIR) + "/cli_hci_XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    setenv("BCSP_REGISTRY", (path_ + "/registry.reg").c_str(), 1);
    unsetenv("BCSP_DEBUG");
  }
  ~PrivateDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `bcsp emulate FLAGS...` running; path() is the pseudo-terminal it printed.
class Emulator {
 public:
  explicit Emulator(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), "emulate");
    EXPECT_TRUE(child_.Start(BCSP_CLI_PATH, flags));
    path_ = child_.WaitLine("/dev/", 20s);
    EXPECT_THAT(path_, ::testing::StartsWith("/dev/pts/"));
  }
  ~Emulator() { EXPECT_EQ(child_.Stop(), 0) << child_.Output(); }
  const std::string& path() const { return path_; }

 private:
  bcsp_test::ChildProcess child_;
  std::string path_;
};

struct CliRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// The program with `args`, to its end; stdout and stderr kept apart.
CliRun RunBcsp(const PrivateDir& dir, const std::vector<std::string>& args) {
  const std::string out = dir.path() + "/out", err = dir.path() + "/err";
  std::string command = std::string("'") + BCSP_CLI_PATH + "'";
  for (const std::string& a : args)
    command += " '" + a + "'";
  command += " >'" + out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  return CliRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
}

// Waits until `path` holds `text` (the program writes it as it runs); false after 20 s.
bool FileGets(const std::string& path, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (Slurp(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -(WTERMSIG(status) + 100);
}

struct StopCase {
  const char* name;
  int signal;
  int exitCode;
};

class HciStopSignal : public ::testing::TestWithParam<StopCase> {};

// Output to a file (not a terminal), the signal while the run listens: what was printed is
// in the file, the close sent its HCI_Reset, and the device opens again at once (its
// exclusive use released).
TEST_P(HciStopSignal, ClosesAsANormalEndDoesThenExitsWithTheSignalsStatus) {
  PrivateDir dir;
  Emulator emulator;
  const std::string file = dir.path() + "/hci.out";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  std::vector<std::string> args{BCSP_CLI_PATH, "hci",          "--port",   emulator.path(),
                                "--trace",     "read-bd-addr", "--listen", "60"};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, BCSP_CLI_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fd);

  ASSERT_TRUE(FileGets(file, "listening for 60 s\n")) << Slurp(file);
  kill(pid, GetParam().signal);
  EXPECT_EQ(ExitStatus(pid), GetParam().exitCode);
  const std::string out = Slurp(file);
  EXPECT_THAT(out, HasSubstr("BD_ADDR 00:02:5B:0E:A5:17\n"));
  EXPECT_THAT(out, ::testing::EndsWith(std::string("stopped by ") + GetParam().name +
                                       "; the port is closed\n"));
  // The close's HCI_Reset (03 0C 00) goes out as a reliable HCI frame after the signal.
  const std::string afterSignal = out.substr(out.find("listening for"));
  EXPECT_TRUE(std::regex_search(afterSignal,
                                std::regex("< rel   seq [0-7] ack [0-7] ch 5 hci    len    3")))
      << out;

  const CliRun again = RunBcsp(dir, {"hci", "--port", emulator.path(), "read-bd-addr"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("BD_ADDR 00:02:5B:0E:A5:17"));
}

INSTANTIATE_TEST_SUITE_P(Signals, HciStopSignal,
                         ::testing::Values(StopCase{"SIGINT", SIGINT, 130},
                                           StopCase{"SIGTERM", SIGTERM, 143},
                                           StopCase{"SIGHUP", SIGHUP, 129}),
                         [](const auto& info) { return std::string(info.param.name); });

// Into a pipe, each line arrives while the program still runs: the answer and "listening",
// then the link-lost event of a controller restart, long before the listening ends.
TEST(HciOutput, LinesReachAPipeAsTheyAreWritten) {
  PrivateDir dir;
  Emulator emulator({"--restart-every", "1"});
  bcsp_test::ChildProcess hci;
  ASSERT_TRUE(hci.Start(BCSP_CLI_PATH,
                        {"hci", "--port", emulator.path(), "read-bd-addr", "--listen", "60"}));
  EXPECT_THAT(hci.WaitLine("listening for 60 s", 20s), HasSubstr("listening"));
  EXPECT_THAT(hci.WaitLine("Link Lost", 20s), HasSubstr("the transport lost the link"));
  EXPECT_EQ(waitpid(hci.pid(), nullptr, WNOHANG), 0) << "ended before the lines were read";
  kill(hci.pid(), SIGINT);
  EXPECT_EQ(hci.Wait(10s), 130) << hci.Output();
}

struct OutputCase {
  const char* name;
  const char* redirect;  // of the program's standard output, in bash
};

class HciOutputLost : public ::testing::TestWithParam<OutputCase> {};

// Output that cannot be written (a reader gone away, a closed stream, a full device): the run
// ends at the next line with the port closed, and says so.
TEST_P(HciOutputLost, EndsTheRunWithThePortClosed) {
  PrivateDir dir;
  Emulator emulator;
  const std::string script = dir.path() + "/run.sh";
  std::ofstream(script) << "'" << BCSP_CLI_PATH << "' hci --port '" << emulator.path()
                        << "' read-bd-addr --listen 60 2>'" << dir.path() << "/err' "
                        << GetParam().redirect << "\necho ${PIPESTATUS[0]}\n";
  FILE* shell = popen(("bash '" + script + "'").c_str(), "r");
  ASSERT_NE(shell, nullptr);
  char status[16] = {};
  ASSERT_NE(fgets(status, sizeof status, shell), nullptr);
  pclose(shell);
  EXPECT_STREQ(status, "1\n");
  EXPECT_EQ(Slurp(dir.path() + "/err"), "bcsp hci: writing the standard output failed\n");
  EXPECT_EQ(RunBcsp(dir, {"hci", "--port", emulator.path(), "read-bd-addr"}).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Outputs, HciOutputLost,
                         ::testing::Values(OutputCase{"ReaderGone", "| head -c 1 >/dev/null"},
                                           OutputCase{"Closed", ">&-"},
                                           OutputCase{"DeviceFull", ">/dev/full"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The close of every run sends HCI_Reset: state set in one run is gone in the next, and a run
// of several commands is the way to keep it.
TEST(HciState, LastsWithinOneRunOnly) {
  PrivateDir dir;
  Emulator emulator;
  const CliRun one = RunBcsp(dir, {"hci", "--port", emulator.path(), "cmd", "0x03", "0x001a", "03",
                                   "cmd", "0x03", "0x0019", "reset"});
  ASSERT_EQ(one.exitCode, 0) << one.out << one.err;
  EXPECT_THAT(
      one.out,
      HasSubstr(
          "Read Scan Enable (0x03|0x0019) ncmd 1, status 0x00 (Success)\n  scan enable 0x03 ("));
  EXPECT_THAT(one.out, HasSubstr("(answered by libbcsp itself and not sent; the close at the end "
                                 "of this run sends the controller a real HCI_Reset)"));
  const CliRun next = RunBcsp(dir, {"hci", "--port", emulator.path(), "cmd", "0x03", "0x0019"});
  ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_THAT(
      next.out,
      HasSubstr(
          "Read Scan Enable (0x03|0x0019) ncmd 1, status 0x00 (Success)\n  scan enable 0x00 ("));
}

// BCCMD GETREQ for the build id: 9 words, sequence 1.
const std::vector<std::string> kBuildIdRequest{"00", "00", "09", "00", "01", "00",
                                               "19", "28", "00", "00", "00", "00",
                                               "00", "00", "00", "00", "00", "00"};

struct TunnelCase {
  const char* name;
  std::vector<std::string> args;  // after "cmd 0x3f"
  std::string expected;           // a regular expression the output must contain
};

class HciTunnel : public ::testing::TestWithParam<TunnelCase> {};

// Each channel the tunnel carries, with what answers it; a --listen after it shows nothing
// left over (an answer taken for the command is not printed again).
TEST_P(HciTunnel, CarriesTheCommandAndTakesItsAnswer) {
  PrivateDir dir;
  Emulator emulator;
  std::vector<std::string> args{"hci", "--port", emulator.path(), "--listen", "0.3", "cmd", "0x3f"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const CliRun run = RunBcsp(dir, args);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(std::regex_search(run.out, std::regex(GetParam().expected))) << run.out;
  EXPECT_THAT(run.out, ::testing::EndsWith("listening for 0.3 s\n"));
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Channels, HciTunnel,
    ::testing::Values(
        TunnelCase{"Bccmd", Concat({"0x0000", "C2"}, kBuildIdRequest),
                   "on BCSP channel 2\\)\\n> [0-9.]+ ms: 04 FF 13 C2 01 00 09 00 01 00 19 28 00 "
                   "00 [0-9A-F ]+\\n.*\\n  BCCMD GETRESP buildid seq 1: ok\\n"},
        TunnelCase{"HciOnChannel5",
                   {"0x0000", "05", "09", "10", "00"},
                   "on BCSP channel 5\\)\\n> [0-9.]+ ms: 04 0E 0A 01 09 10 00 .*\\n.*\\n  BD_ADDR "
                   "00:02:5B:0E:A5:17\\n"},
        // BCCMD SETREQ warmreset: libbcsp restarts the link, and the chip's reboot answers.
        TunnelCase{"WarmReset",
                   {"0x0000", "C2", "02", "00", "09", "00", "02", "00", "02", "40",
                    "00",     "00", "00", "00", "00", "00", "00", "00", "00", "00"},
                   "a warm-reset request: the link restarts\\)\\n  sent; the link came back after "
                   "the warm reset \\([0-9.]+ ms\\)\\n"},
        TunnelCase{"NoAnswerFromChannel3",
                   {"0x0001", "03", "11", "22"},
                   "on BCSP channel 3\\)\\n  sent; libbcsp delivers nothing from channel 3 to a "
                   "host: no answer awaited\\n"}),
    [](const auto& info) { return std::string(info.param.name); });

bool RtsCts(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  const bool on = fd >= 0 && tcgetattr(fd, &t) == 0 && (t.c_cflag & CRTSCTS) != 0;
  if (fd >= 0) close(fd);
  return on;
}

// --flow-control on each subcommand that opens a port through the library sets the device
// before the open; "keep" leaves what the last run set.
TEST(SerialOptions, FlowControlIsSetOnTheDeviceByHciAndBccmd) {
  PrivateDir dir;
  Emulator emulator;
  const std::string& pty = emulator.path();
  ASSERT_FALSE(RtsCts(pty));
  struct Step {
    std::vector<std::string> args;
    bool rtsCts;
  } steps[] = {
      {{"hci", "--port", pty, "--flow-control", "rtscts", "read-bd-addr"}, true},
      {{"hci", "--port", pty, "read-bd-addr"}, true},
      {{"hci", "--port", pty, "--flow-control", "none", "read-bd-addr"}, false},
      {{"bccmd", "--port", pty, "--flow-control", "rtscts", "--parity", "even", "buildid"}, true},
      {{"bccmd", "--port", pty, "--flow-control", "none", "--stop-bits", "2", "buildid"}, false},
  };
  for (const Step& s : steps) {
    const CliRun run = RunBcsp(dir, s.args);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(RtsCts(pty), s.rtsCts) << s.args[0] << " " << s.args[3];
  }
}

// emulate --port: the device gets the framing and flow control asked for.
TEST(SerialOptions, EmulateSetsParityStopBitsAndFlowControlOnItsDevice) {
  PrivateDir dir;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  {
    bcsp_test::ChildProcess emulate;
    ASSERT_TRUE(emulate.Start(BCSP_CLI_PATH, {"emulate", "--port", slave, "--parity", "odd",
                                              "--stop-bits", "2", "--flow-control", "rtscts"}));
    ASSERT_THAT(emulate.WaitLine(slave, 20s), HasSubstr(slave)) << emulate.Output();
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    // A pseudo-terminal clears PARENB itself (it forces 8 bits without parity); PARODD stays.
    EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB | CRTSCTS),
              static_cast<tcflag_t>(PARODD | CSTOPB | CRTSCTS));
    EXPECT_EQ(emulate.Stop(), 0) << emulate.Output();
  }
  close(master);
}

// The group is the same on every subcommand that opens a port.
TEST(SerialOptions, EverySubcommandThatOpensAPortHasTheGroup) {
  PrivateDir dir;
  for (const char* sub : {"hci", "bccmd", "bridge", "emulate"}) {
    const CliRun help = RunBcsp(dir, {sub, "--help"});
    EXPECT_EQ(help.exitCode, 0) << sub;
    for (const char* text :
         {"Serial line:", "--baud RATE", "--parity PARITY:{none,odd,even,mark,space}",
          "--stop-bits BITS:{1,1.5,2}", "--flow-control FLOW:{keep,none,rtscts}"}) {
      EXPECT_THAT(help.out, HasSubstr(text)) << sub;
    }
  }
}

}  // namespace

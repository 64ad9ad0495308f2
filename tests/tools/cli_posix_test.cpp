// The bcsp program run as a user runs it: the demo against libbcsp and its capture, and the
// standalone emulator with `bcsp hci` pointed at it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
        "Bluetooth 2.1 + EDR", "ACL loopback", "SCO burst", "link lost", "link restored", "closed",
        "the controller received the HCI_Reset that the close sent"}) {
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
  EXPECT_THAT(run.output, ::testing::HasSubstr("line not paced"));
  // Plausible wall-clock times: after 2020 in btsnoop's epoch.
  EXPECT_GT(capture.records[0].timestamp, BTSNOOP_EPOCH_OFFSET_US + 1'577'836'800'000'000LL);
}

TEST(BcspDemo, TraceShowsTheLinkComingUpAndTheFramesOfTheRestart) {
  RunResult run = RunBcsp("demo --trace");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The host's first frame is its SYNC. The controller sends SYNCs of its own from boot, so
  // those (and only those) may be traced before it, once the Rx thread listens.
  std::smatch first;
  ASSERT_TRUE(std::regex_search(run.output, first, std::regex("\\] < .*\\n")));
  EXPECT_THAT(first.str(),
              ::testing::EndsWith("< unrel seq 0 ack 0 ch 1 le     len    4 crc none  SYNC\n"));
  const std::string before = first.prefix().str();
  const std::regex anyFrame("\\] [<>] ");
  const std::regex controllerSync("\\] > unrel seq 0 ack 0 ch 1 le     len    4 crc none  SYNC\\n");
  auto count = [&before](const std::regex& r) {
    return std::distance(std::sregex_iterator(before.begin(), before.end(), r),
                         std::sregex_iterator());
  };
  EXPECT_EQ(count(anyFrame), count(controllerSync)) << before;
  // The controller's restart: its SYNC, and the link set up again (counted from the host's
  // first frame on, so that the SYNCs of the controller's boot do not count).
  const std::string after = first.suffix().str();
  std::regex sync("> unrel seq 0 ack [0-7] ch 1 le     len    4 crc none  SYNC\\n");
  EXPECT_GE(
      std::distance(std::sregex_iterator(after.begin(), after.end(), sync), std::sregex_iterator()),
      2)
      << run.output;
  // ACL echoes come back as reliable frames on channel 6.
  EXPECT_TRUE(std::regex_search(
      run.output,
      std::regex("> rel   seq [0-7] ack [0-7] ch 6 acl    len  260 crc none  ACL handle ")))
      << run.output;
}

// Reads from `fd` until `done` accepts what came, the descriptor ends, or 20 s have passed.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// `bcsp emulate FLAGS...` as a child process: the first line it prints is the port to open.
struct EmulateChild {
  pid_t pid = -1;
  int out = -1;
  std::string first;  // the port line, newline included
  std::string path;

  explicit EmulateChild(std::vector<std::string> flags) {
    setenv("BCSP_REGISTRY", BCSP_TEST_DIR "/cli_test_registry.reg", 1);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    flags.insert(flags.begin(), {BCSP_CLI_PATH, "emulate"});
    std::vector<char*> argv;
    for (std::string& f : flags)
      argv.push_back(f.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, BCSP_CLI_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fds[0];
    first = ReadUntil(out, [](const std::string& t) { return t.find('\n') != std::string::npos; });
    path = first.substr(0, first.find('\n'));
  }
  // SIGTERM, then what it printed after the port line. True in *reaped when it was waited for.
  std::string Stop(int* status, bool* reaped) {
    kill(pid, SIGTERM);
    const std::string rest = ReadUntil(out, [](const std::string&) { return false; });
    close(out);
    *reaped = waitpid(pid, status, 0) == pid;
    return rest;
  }
};

// Runs `bcsp emulate` with `flags`, talks to it with `bcsp hci`, stops it with SIGTERM and
// returns what it printed after the port line (its statistics).
std::string EmulateAndQuery(std::vector<std::string> flags) {
  // The command forms and the trace are checked on a clean line only: faults (duplicates,
  // withheld acknowledgements) change what the trace shows.
  const bool cleanLine = flags.empty();
  EmulateChild child(flags);
  const std::string& path = child.path;
  EXPECT_THAT(path, ::testing::StartsWith("/dev/pts/"));
  RunResult hci = RunBcsp("hci --port '" + path + "' read-bd-addr read-local-version");
  EXPECT_EQ(hci.exitCode, 0) << hci.output;
  EXPECT_THAT(hci.output, ::testing::HasSubstr("BD_ADDR 00:02:5B:0E:A5:17"));
  EXPECT_THAT(hci.output,
              ::testing::HasSubstr(
                  "manufacturer 0x000A (Qualcomm Technologies International, Ltd. (QTIL))"));
  if (cleanLine) {
    // The same command three ways: raw with and without the H4 type byte, and BlueZ's
    // "cmd OGF OCF"; '<' marks what the host sent, '>' what the controller answered.
    RunResult forms = RunBcsp("hci --port '" + path +
                              "' --listen 0.2 raw 01 09 10 00 raw 09 10 00 cmd 0x04 0x0009");
    EXPECT_EQ(forms.exitCode, 0) << forms.output;
    std::regex sent(
        "\\n< 01 09 10 00\\n  Read BD ADDR \\(0x04\\|0x0009\\) plen 0\\n"
        "> [0-9.]+ ms: 04 0E 0A 01 09 10 00");
    EXPECT_EQ(std::distance(std::sregex_iterator(forms.output.begin(), forms.output.end(), sent),
                            std::sregex_iterator()),
              3)
        << forms.output;
    EXPECT_THAT(forms.output, ::testing::HasSubstr("listening for 0.2 s"));
    // The trace shows the link being set up and the command as a reliable HCI frame.
    RunResult traced = RunBcsp("hci --port '" + path + "' --trace read-bd-addr");
    EXPECT_EQ(traced.exitCode, 0) << traced.output;
    for (const char* line :
         {"< unrel seq 0 ack 0 ch 1 le     len    4 crc none  SYNC\n", "  SYNC-RESP\n", "  CONF\n",
          "  CONF-RESP\n",
          "< rel   seq 0 ack 0 ch 5 hci    len    3 crc none  Read BD ADDR (0x04|0x0009) plen 0\n",
          "> rel   seq 0 ack 1 ch 5 hci    len   12 crc none  Command Complete (0x0e) plen 10: "
          "Read BD ADDR (0x04|0x0009) ncmd 1, status 0x00 (Success)\n"
          "                 BD_ADDR 00:02:5B:0E:A5:17\n"}) {
      EXPECT_THAT(traced.output, ::testing::HasSubstr(line));
    }
  }

  int status = 0;
  bool reaped = false;
  const std::string rest = child.Stop(&status, &reaped);
  EXPECT_TRUE(reaped);
  EXPECT_TRUE(WIFEXITED(status)) << rest;
  EXPECT_EQ(WEXITSTATUS(status), 0) << rest;
  EXPECT_THAT(rest, ::testing::HasSubstr("stopped by"));
  return rest;
}

uint64_t Figure(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no \"" << pattern << "\" in " << text;
    return 0;
  }
  return std::stoull(m[1]);
}

TEST(BcspEmulate, PrintsAPortThatBcspHciTalksToAndStopsOnSigterm) {
  const std::string rest = EmulateAndQuery({});
  // Two, three more, one more; and the HCI_Reset of each close unless SIGTERM came first.
  EXPECT_THAT(Figure(rest, "HCI commands ([0-9]+)"),
              ::testing::AllOf(::testing::Ge(6u), ::testing::Le(10u)))
      << rest;
}

// Every frame doubled each way and acknowledgements withheld in bursts: the host still gets
// its answers, and the statistics show that both faults happened.
TEST(BcspEmulate, FaultFlagsTakeEffectAndTheHostStillGetsItsAnswers) {
  const std::string rest =
      EmulateAndQuery({"--duplicate", "1", "--withhold-acks", "30", "--withhold-every", "0.1",
                       "--slow-reboot", "700", "--delay", "0.5", "--delay-ms", "5"});
  EXPECT_GT(Figure(rest, "([0-9]+) frames duplicated out"), 0u) << rest;
  EXPECT_GT(Figure(rest, "duplicated out, ([0-9]+) duplicated in"), 0u) << rest;
  EXPECT_GT(Figure(rest, "([0-9]+) stalls"), 0u) << rest;
  EXPECT_GT(Figure(rest, "([0-9]+) periods without acks"), 0u) << rest;
}

}  // namespace
}  // namespace bcsp_tools

namespace bcsp_tools {
namespace {

// A controller that never answers: the one line names what to check, parity and flow control
// among it.
TEST(BcspHci, NoAnswerToSyncSaysWhatToCheck) {
  EmulateChild child({"--silent"});
  const std::string& path = child.path;

  RunResult hci =
      RunBcsp("hci --port '" + path +
              "' --baud 9600 --parity even --flow-control rtscts reset 2>&1 >/dev/null");
  EXPECT_EQ(hci.exitCode, 1);
  EXPECT_EQ(hci.output,
            "bcsp hci: no answer to SYNC within 10 s at 9600 baud, parity even, RTS/CTS flow "
            "control: check the baud rate, parity, flow control, wiring and power\n");
  int status = 0;
  bool reaped = false;
  child.Stop(&status, &reaped);
}

}  // namespace
}  // namespace bcsp_tools

namespace bcsp_tools {
namespace {

// The emulator's own view of the line: the host's frames marked '<', its own '>'.
TEST(BcspEmulate, TraceShowsBothDirections) {
  EmulateChild child({"--trace", "--crc"});
  const std::string& path = child.path;
  RunResult hci = RunBcsp("hci --port '" + path + "' read-bd-addr");
  EXPECT_EQ(hci.exitCode, 0) << hci.output;
  int status = 0;
  bool reaped = false;
  const std::string rest = child.first + child.Stop(&status, &reaped);
  ASSERT_TRUE(reaped);
  for (const char* line : {"< unrel seq 0 ack 0 ch 1 le     len    4 crc none  SYNC\n",
                           "> unrel seq 0 ack 0 ch 1 le     len    4 crc ok  SYNC-RESP\n",
                           "< rel   seq 0 ack 0 ch 5 hci    len    3 crc none  Read BD ADDR",
                           "> rel   seq 0 ack 1 ch 5 hci    len   12 crc ok  Command Complete "
                           "(0x0e) plen 10: Read BD ADDR (0x04|0x0009) ncmd 1"}) {
    EXPECT_THAT(rest, ::testing::HasSubstr(line));
  }
}

// Started with 0-2 closed (as a service manager may start it), the emulator's pty must not take
// those numbers, or the port line it prints for scripts would go into the line itself.
TEST(BcspEmulate, StartedWithStdioClosedKeepsItsLineOffThem) {
  const pid_t child = fork();
  if (child == 0) {
    setenv("BCSP_REGISTRY", BCSP_TEST_DIR "/cli_test_registry.reg", 1);
    for (int fd = 0; fd <= 2; ++fd)
      close(fd);
    execl(BCSP_CLI_PATH, BCSP_CLI_PATH, "emulate", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  auto target = [child](int fd) {
    char link[4096];
    const std::string path = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
  };
  // The pty is open once some descriptor of the emulator is the multiplexer.
  bool ptyOpen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ptyOpen && std::chrono::steady_clock::now() < deadline) {
    for (int fd = 0; fd < 32 && !ptyOpen; ++fd)
      ptyOpen = target(fd) == "/dev/ptmx";
    if (!ptyOpen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ptyOpen);
  for (int fd = 0; fd <= 2; ++fd) {
    const std::string t = target(fd);
    EXPECT_NE(t, "/dev/ptmx") << fd;
    EXPECT_EQ(t.rfind("/dev/pts/", 0), std::string::npos) << fd << " is " << t;
  }
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace bcsp_tools

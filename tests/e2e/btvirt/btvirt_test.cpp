// End to end against BlueZ's virtual controllers: two hosts, each its own process, page each
// other and exchange ACL data over one virtual radio, through the whole chain
//
//   bt_host -> libbcsp -> pty -> bcsp emulate --controller h4:unix:/tmp/bt-server-bredr -> btvirt
//
// (and with `bcsp bridge --h4` in front of libbcsp for a plain H4 host). btvirt comes from the
// script named by BCSP_BTVIRT_SH (default ../shared/tools/btvirt.sh beside the repository);
// without it the tests are skipped with the reason. btvirt's socket paths are fixed: each test
// runs btvirt and all its clients in a mount namespace of its own with a private /tmp, so
// two runs on one machine never meet (skipped with the reason where that is not allowed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "fixtures/child_process.h"
#include "fixtures/unix_socket.h"

namespace {

using bcsp_test::ChildProcess;
using bcsp_test::UnixSocketAccepts;
using std::chrono::milliseconds;

constexpr char kBredr[] = "/tmp/bt-server-bredr";
constexpr milliseconds kStart{10000};
constexpr milliseconds kRun{240000};  // the whole exchange under a sanitizer, with faults

// Gives this process (and the children it starts from now on) a private /tmp in a mount
// namespace of its own. "" when done, else why not.
std::string EnterPrivateTmp() {
  const auto failed = [](const char* what) {
    return std::string(what) + ": " + std::strerror(errno) +
           " (a private /tmp for btvirt's fixed socket paths needs root or CAP_SYS_ADMIN)";
  };
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount");
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return failed("mount tmpfs on /tmp");
  return "";
}

// The btvirt program, or "" with `why` set.
std::string FindBtvirt(std::string* why) {
  const char* env = std::getenv("BCSP_BTVIRT_SH");
  const std::string script = env != nullptr ? env : BCSP_DEFAULT_BTVIRT_SH;
  struct stat st {};
  if (stat(script.c_str(), &st) != 0) {
    *why = "no btvirt script at " + script + " (set BCSP_BTVIRT_SH)";
    return "";
  }
  // The script rewrites its wrapper on every call: one call at a time on this machine.
  const char* home = std::getenv("HOME");
  const std::string lock =
      std::string(home != nullptr ? home : "/root") + "/.cache/bcsp-btvirt.lock";
  FILE* out = popen(
      ("mkdir -p \"$(dirname '" + lock + "')\" && flock '" + lock + "' bash '" + script + "' 2>&1")
          .c_str(),
      "r");
  std::string text;
  std::array<char, 512> buffer;
  while (out != nullptr && fgets(buffer.data(), buffer.size(), out) != nullptr)
    text += buffer.data();
  const int status = out != nullptr ? pclose(out) : -1;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  if (status != 0 || access(text.c_str(), X_OK) != 0) {
    *why = script + " could not provide btvirt: " + text;
    return "";
  }
  return text;
}

std::string Field(const std::string& line, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(line, m, std::regex(pattern)) ? m[1].str() : "";
}

class BtvirtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    btvirt_ = FindBtvirt(&why);
    if (btvirt_.empty()) GTEST_SKIP() << why;
    why = EnterPrivateTmp();
    if (!why.empty()) GTEST_SKIP() << why;
    registry_ = "/tmp/bcsp_btvirt_test_" + std::to_string(getpid()) + ".reg";
    setenv("BCSP_REGISTRY", registry_.c_str(), 1);
    ASSERT_TRUE(server_.Start(btvirt_, {"-s"}));
    const auto deadline = std::chrono::steady_clock::now() + kStart;
    while (!UnixSocketAccepts(kBredr) && std::chrono::steady_clock::now() < deadline)
      usleep(20000);
    ASSERT_TRUE(UnixSocketAccepts(kBredr)) << "btvirt did not listen: " << server_.Output();
  }

  void TearDown() override {
    for (auto* p : {&hostA_, &hostB_})
      if (p->pid() > 0) p->Stop();
    // The bridges and chips end cleanly on SIGTERM (a sanitizer report would make them fail).
    for (auto* p : {&bridgeA_, &bridgeB_, &chipA_, &chipB_}) {
      if (p->pid() > 0) {
        EXPECT_EQ(p->Stop(), 0) << p->Output();
      }
    }
    if (server_.pid() > 0) server_.Stop();
    if (!registry_.empty()) unlink(registry_.c_str());
  }

  // `bcsp emulate --controller h4:unix:/tmp/bt-server-bredr FAULTS...`; its pty.
  std::string StartChip(ChildProcess* chip, const std::vector<std::string>& faults) {
    std::vector<std::string> args{"emulate", "--controller", std::string("h4:unix:") + kBredr};
    args.insert(args.end(), faults.begin(), faults.end());
    EXPECT_TRUE(chip->Start(BCSP_CLI_PATH, args));
    const std::string line = chip->WaitLine("/dev/", kStart);
    EXPECT_FALSE(line.empty()) << chip->Output();
    return line;
  }

  std::string StartBridge(ChildProcess* bridge, const std::string& pty, const std::string& name) {
    const std::string path = "/tmp/bcsp_btvirt_bridge_" + std::to_string(getpid()) + name;
    EXPECT_TRUE(bridge->Start(BCSP_CLI_PATH, {"bridge", "--port", pty, "--h4", "unix:" + path}));
    EXPECT_FALSE(bridge->WaitLine("listening on", kStart).empty()) << bridge->Output();
    return "unix:" + path;
  }

  // B accepts, A connects; both must finish the exchange and the disconnection.
  void RunHosts(const std::vector<std::string>& reachA, const std::vector<std::string>& reachB,
                bool restartA) {
    std::vector<std::string> b = reachB;
    b.insert(b.end(), {"--role", "accept"});
    ASSERT_TRUE(hostB_.Start(BT_HOST_PATH, b));
    const std::string addressB =
        Field(hostB_.WaitLine("address", kStart), "address ([0-9A-F:]{17})");
    ASSERT_FALSE(addressB.empty()) << hostB_.Output();
    ASSERT_FALSE(hostB_.WaitLine("scanning", kStart).empty()) << hostB_.Output();

    std::vector<std::string> a = reachA;
    a.insert(a.end(), {"--role", "connect", "--peer", addressB});
    if (restartA) a.push_back("--expect-restart");
    ASSERT_TRUE(hostA_.Start(BT_HOST_PATH, a));
    const std::string addressA =
        Field(hostA_.WaitLine("address", kStart), "address ([0-9A-F:]{17})");
    ASSERT_FALSE(addressA.empty()) << hostA_.Output();

    EXPECT_EQ(hostA_.Wait(kRun), 0) << "A:\n" << hostA_.Output() << "B:\n" << hostB_.Output();
    EXPECT_EQ(hostB_.Wait(kRun), 0) << "A:\n" << hostA_.Output() << "B:\n" << hostB_.Output();
    // Each side's connection is to the other, on one link; both ends saw it go.
    EXPECT_THAT(hostA_.Output(), ::testing::HasSubstr("peer " + addressB));
    EXPECT_THAT(hostB_.Output(), ::testing::HasSubstr("peer " + addressA));
    const std::string handle = Field(hostA_.Output(), "disconnected handle (0x[0-9A-F]+)");
    EXPECT_FALSE(handle.empty());
    EXPECT_THAT(hostB_.Output(), ::testing::HasSubstr("disconnected handle " + handle));
    for (ChildProcess* host : {&hostA_, &hostB_}) {
      EXPECT_THAT(host->Output(), ::testing::HasSubstr("exchanged 500 each way"));
      std::printf("%s", host->Output().c_str());
    }
    if (restartA) {
      EXPECT_THAT(hostA_.Output(), ::testing::HasSubstr("link lost"));
    }
  }

  std::string btvirt_;
  std::string registry_;
  ChildProcess server_, chipA_, chipB_, bridgeA_, bridgeB_, hostA_, hostB_;
};

TEST_F(BtvirtTest, TwoHostsConnectAndExchangeAclOnACleanLine) {
  const std::string ptyA = StartChip(&chipA_, {});
  const std::string ptyB = StartChip(&chipB_, {});
  RunHosts({"--port", ptyA}, {"--port", ptyB}, false);
}

TEST_F(BtvirtTest, TwoHostsSurviveCorruptionDropsAndAChipRestart) {
  // A's chip restarts once the hosts are connected (they wait for it before sending data):
  // the link is lost and comes back, btvirt's controller is reset, and A connects again.
  // CRC on: without it a corrupted payload byte is not detected by BCSP at all.
  const std::string ptyA = StartChip(&chipA_, {"--crc", "--corrupt", "0.00005", "--drop", "0.0005",
                                               "--restart-every", "10", "--seed", "15"});
  const std::string ptyB =
      StartChip(&chipB_, {"--crc", "--corrupt", "0.00005", "--drop", "0.0005", "--seed", "16"});
  RunHosts({"--port", ptyA}, {"--port", ptyB}, true);
  EXPECT_EQ(chipA_.Stop(), 0);
  EXPECT_THAT(chipA_.Output(), ::testing::ContainsRegex("bytes corrupted"));
}

TEST_F(BtvirtTest, H4HostsThroughTheHostSideBridge) {
  const std::string ptyA = StartChip(&chipA_, {});
  const std::string ptyB = StartChip(&chipB_, {});
  const std::string reachA = StartBridge(&bridgeA_, ptyA, "a");
  const std::string reachB = StartBridge(&bridgeB_, ptyB, "b");
  RunHosts({"--h4", reachA}, {"--h4", reachB}, false);
}

}  // namespace

// bcsp bridge run as a user runs it, against the controller emulator on a pseudo-terminal in
// this process: H4 clients on a Unix socket, TCP and the pty, and a stand-in for /dev/vhci
// played by the test as the kernel would.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "emulator.h"
#include "fixtures/child_process.h"
#include "fixtures/h4_peer.h"
#include "hci.h"
#include "pty.h"
#include "transport.h"

namespace bcsp_tools {
namespace {

using bcsp_test::ChildProcess;
using bcsp_test::H4Answers;
using bcsp_test::H4Bytes;
using bcsp_test::H4Command;
using bcsp_test::H4Peer;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

constexpr milliseconds kWait{5000};  // only a broken bridge runs out of it
const H4Bytes kReadBdAddr = H4Command(OP_READ_BD_ADDR);
// The emulator's address as Read_BD_ADDR carries it (little endian).
const H4Bytes kEmulatorAddress{0x17, 0xA5, 0x0E, 0x5B, 0x02, 0x00};

H4Bytes AclPacket(uint16_t size, uint8_t seed) {
  H4Bytes p{2, 0x01, 0x00, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8)};
  for (uint16_t i = 0; i < size; ++i)
    p.push_back(static_cast<uint8_t>(seed * 7 + i));
  return p;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::string(BCSP_TEST_DIR "/bridge_registry_") + std::to_string(getpid()) + ".reg";
    setenv("BCSP_REGISTRY", registry_.c_str(), 1);
    ASSERT_TRUE(OpenPtyPair(&line_, nullptr));
    emulator_ = std::make_unique<ControllerEmulator>();
    ASSERT_TRUE(emulator_->Start(line_.master));
  }
  void TearDown() override {
    if (bridge_.pid() > 0) bridge_.Stop();
    emulator_->Stop();
    ClosePtyPair(&line_);
    unlink(registry_.c_str());
  }
  // Starts `bcsp bridge --port <emulator> ARGS` and waits for the line that says it serves.
  std::string StartBridge(const std::vector<std::string>& args, const std::string& ready) {
    std::vector<std::string> all{"bridge", "--port", line_.slavePath};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_TRUE(bridge_.Start(BCSP_CLI_PATH, all));
    const std::string line = bridge_.WaitLine(ready, kWait);
    EXPECT_FALSE(line.empty()) << bridge_.Output();
    return line;
  }
  std::unique_ptr<H4Peer> Connect(const std::string& address) {
    bcsp_bridge::TransportSpec named;
    bcsp_bridge::TransportError error;
    EXPECT_TRUE(bcsp_bridge::ParseTransport(address, {}, &named, &error)) << address;
    const int fd = bcsp_bridge::ConnectTransport(named, 0, &error);
    EXPECT_GE(fd, 0) << error.message;
    return std::make_unique<H4Peer>(fd);
  }
  std::string SocketPath() const {
    return "/tmp/bcsp_bridge_test_" + std::to_string(getpid()) + ".sock";
  }
  // A command and its answer, through the bridge to the emulator and back.
  static void ExpectBdAddr(H4Peer& peer) {
    ASSERT_TRUE(peer.Send(kReadBdAddr));
    auto answer = peer.Next([](const H4Bytes& p) { return H4Answers(p, OP_READ_BD_ADDR); }, kWait);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 13u);
    EXPECT_EQ(H4Bytes(answer->begin() + 7, answer->end()), kEmulatorAddress);
  }

  std::string registry_;
  PtyPair line_;
  std::unique_ptr<ControllerEmulator> emulator_;
  ChildProcess bridge_;
};

TEST_F(BridgeTest, UnixClientsShareOneLinkOneAfterTheOther) {
  StartBridge({"--h4", "unix:" + SocketPath()}, "listening on unix:");
  {
    auto client = Connect("unix:" + SocketPath());
    // HCI_Reset is answered by libbcsp itself, as it is for every host.
    ASSERT_TRUE(client->Send(H4Command(OP_RESET)));
    EXPECT_EQ(client->Next(kWait), (H4Bytes{4, 0x0E, 4, 1, 0x03, 0x0C, 0}));
    ExpectBdAddr(*client);
    // ACL of several sizes comes back whole and in order (the emulator loops it back), and
    // so does SCO, which libbcsp delivers through its own callback.
    std::vector<H4Bytes> sent;
    for (uint16_t size : {0, 1, 27, 300, 1021, 4091}) {
      sent.push_back(AclPacket(size, static_cast<uint8_t>(size)));
      ASSERT_TRUE(client->Send(sent.back()));
    }
    for (const H4Bytes& p : sent) {
      EXPECT_EQ(client->Next([](const H4Bytes& b) { return b[0] == 2; }, kWait), p);
    }
    const H4Bytes sco{3, 0x01, 0x00, 3, 0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(client->Send(sco));
    EXPECT_EQ(client->Next([](const H4Bytes& b) { return b[0] == 3; }, kWait), sco);
  }
  EXPECT_FALSE(bridge_.WaitLine("client disconnected", kWait).empty()) << bridge_.Output();
  {
    auto next = Connect("unix:" + SocketPath());
    ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*next));
    // A second client meanwhile is turned away; the first one goes on.
    auto extra = Connect("unix:" + SocketPath());
    EXPECT_TRUE(extra->WaitClosed(kWait));
    ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*next));
  }
  // A new client gets the same link: it was never lost (the chip may still be finishing its
  // CONF handshake, so its count of link-ups is 0 or 1).
  EXPECT_LE(emulator_->Stats().linkUps, 1u);
  EXPECT_THAT(bridge_.Output(), ::testing::Not(HasSubstr("link lost")));
  EXPECT_EQ(bridge_.Stop(), 0) << bridge_.Output();
  EXPECT_THAT(bridge_.Output(), HasSubstr("refused a second client"));
  EXPECT_THAT(bridge_.Output(), HasSubstr("host to controller: "));
}

struct BadStream {
  const char* name;
  H4Bytes bytes;
  const char* reason;
};

TEST_F(BridgeTest, AMalformedStreamClosesThatClientWithTheReason) {
  StartBridge({"--h4", "unix:" + SocketPath()}, "listening on unix:");
  H4Bytes oversize{2, 0x01, 0x00, 0xFC, 0x0F};  // 4092 data bytes: past the BCSP payload
  const std::vector<BadStream> cases{
      {"bad type", {0x07, 0x01, 0x03, 0x0C, 0x00}, "bad H4 packet type 0x07"},
      // ISO data (5) has no route over BCSP; the vendor type (0xFF) is the kernel's own.
      {"iso", {0x05, 0x01, 0x00, 0x01, 0x00, 0xAA}, "bad H4 packet type 0x05"},
      {"oversize", oversize, "with length 4092, past the limit"},
      // A good command first: it still goes through, then the fault closes the client.
      {"after a good packet", {0x01, 0x09, 0x10, 0x00, 0x00}, "bad H4 packet type 0x00"},
  };
  for (const BadStream& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect("unix:" + SocketPath());
    ASSERT_TRUE(client->Send(c.bytes));
    EXPECT_TRUE(client->WaitClosed(kWait));
    const std::string line = bridge_.WaitLine("client closed", kWait);
    EXPECT_THAT(line, HasSubstr(c.reason)) << bridge_.Output();
  }
  // The link is untouched: the next client is served.
  auto client = Connect("unix:" + SocketPath());
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*client));
  EXPECT_LE(emulator_->Stats().linkUps, 1u);
  EXPECT_THAT(bridge_.Output(), ::testing::Not(HasSubstr("link lost")));
}

TEST_F(BridgeTest, TcpPortZeroPrintsTheBoundPort) {
  const std::string line = StartBridge({"--h4", "tcp:127.0.0.1:0"}, "listening on tcp:");
  const std::string address = line.substr(line.find("tcp:"));
  EXPECT_THAT(address, ::testing::Not(::testing::EndsWith(":0")));
  auto client = Connect(address);
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*client));
}

TEST_F(BridgeTest, PtyPrintsItsPathAndCarriesPacketsAndNotices) {
  const std::string line = StartBridge({"--h4", "pty"}, "pty /dev/");
  const std::string path = line.substr(4);
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  H4Peer host(fd);
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(host));
  // A chip restart: the host stack sees libbcsp's link-lost event, and the bridge says so.
  emulator_->Restart();
  auto lost = host.Next([](const H4Bytes& p) { return bcsp_test::H4IsEvent(p, 0xFF); }, kWait);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(std::string(lost->begin() + 3, lost->end() - 1), "Link Lost:QEL!");
  EXPECT_FALSE(bridge_.WaitLine("link lost", kWait).empty()) << bridge_.Output();
  EXPECT_FALSE(bridge_.WaitLine("link restored", kWait).empty()) << bridge_.Output();
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(host));
}

TEST_F(BridgeTest, WhileTheLinkIsDownPacketsAreRefusedAndSaidOnce) {
  StartBridge({"--h4", "unix:" + SocketPath()}, "listening on unix:");
  auto client = Connect("unix:" + SocketPath());
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*client));
  // The chip restarts and dies at once: the link stays down until it is started again.
  emulator_->Restart();
  ASSERT_FALSE(bridge_.WaitLine("link lost", kWait).empty()) << bridge_.Output();
  emulator_->Stop();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client->Send(kReadBdAddr));
  ASSERT_FALSE(bridge_.WaitLine("link down: host packets are refused", kWait).empty());
  // Each refused command is answered at once (Hardware Failure), so the host stack does not
  // wait for its command time-out.
  const H4Bytes refused{4, 0x0F, 4, 0x03, 1, 0x09, 0x10};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(client->Next([](const H4Bytes& p) { return p[1] != 0xFF; }, kWait), refused);
  ASSERT_TRUE(emulator_->Start(line_.master));
  ASSERT_FALSE(bridge_.WaitLine("link restored", kWait).empty()) << bridge_.Output();
  EXPECT_EQ(client->Next(kWait), (H4Bytes{4, 0x10, 1, 0x00}));  // Hardware Error
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*client));
  EXPECT_EQ(bridge_.Stop(), 0);
  const std::string& out = bridge_.Output();
  size_t said = 0;
  for (size_t at = 0; (at = out.find("link down:", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 1u) << out;
  EXPECT_THAT(out, HasSubstr("3 refused")) << out;
}

TEST_F(BridgeTest, EveryCommandIsAnsweredOnceAcrossChipRestarts) {
  StartBridge({"--h4", "unix:" + SocketPath()}, "listening on unix:");
  auto client = Connect("unix:" + SocketPath());
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*client));
  // Commands in flight, queued, sent while the link is down and after it is back: each gets
  // its answer, or a Command Status with an error, and only one.
  constexpr int kRounds = 5, kCommands = 20;
  int answered = 0, failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kCommands; ++i) {
      ASSERT_TRUE(client->Send(kReadBdAddr));
      if (i == kCommands / 2) emulator_->Restart();
    }
    for (int i = 0; i < kCommands; ++i) {
      auto p = client->Next([](const H4Bytes& b) { return H4Answers(b, OP_READ_BD_ADDR); }, kWait);
      ASSERT_TRUE(p.has_value()) << "round " << round << ", answer " << i << "\n"
                                 << bridge_.Output();
      ((*p)[1] == 0x0E ? answered : failed)++;
    }
  }
  EXPECT_EQ(answered + failed, kRounds * kCommands);
  EXPECT_GT(failed, 0);
  // A command failed at the loss may still reach the chip (the library had taken it): its
  // late answer is held back, so nothing more comes.
  EXPECT_FALSE(
      client
          ->Next([](const H4Bytes& b) { return H4Answers(b, OP_READ_BD_ADDR); }, milliseconds(500))
          .has_value());
}

TEST_F(BridgeTest, TunnelsOntoTheLinksOwnChannelsAreRefusedWithTheReason) {
  StartBridge({"--h4", "unix:" + SocketPath()}, "listening on unix:");
  auto client = Connect("unix:" + SocketPath());
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*client));
  // A SYNC (c0 a9 9a) tunnelled onto channel 1 would make the chip restart the handshake and
  // silence the link; descriptors 0x10 and 0x11 land on channels 0 and 1 too.
  for (uint8_t descriptor : {0x01, 0x00, 0x11, 0x10, 0xC1}) {
    SCOPED_TRACE(descriptor);
    ASSERT_TRUE(client->Send({1, 0x00, 0xFC, 3, descriptor, 0xDA, 0xDC}));
    EXPECT_EQ(client->Next(kWait), (H4Bytes{4, 0x0F, 4, 0x12, 1, 0x00, 0xFC}));
    EXPECT_FALSE(
        bridge_.WaitLine("refused a vendor command tunnelled onto BCSP channel", kWait).empty());
  }
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*client));
  EXPECT_EQ(emulator_->Stats().restarts, 0u);
  EXPECT_THAT(bridge_.Output(), ::testing::Not(HasSubstr("link lost")));
}

TEST_F(BridgeTest, AClientThatNeverFinishesAPacketLosesTheSlot) {
  StartBridge({"--h4", "unix:" + SocketPath()}, "listening on unix:");
  auto slow = Connect("unix:" + SocketPath());
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*slow));
  // Half a command, then a byte every second: never a whole packet.
  ASSERT_TRUE(slow->Send({1, 0x09}));
  for (int i = 0; i < 8 && !slow->Closed(); ++i) {
    if (slow->WaitClosed(milliseconds(1000))) break;
    slow->Send({0x10});
  }
  EXPECT_TRUE(slow->Closed());
  EXPECT_FALSE(bridge_.WaitLine("no whole packet within 5 s", kWait).empty()) << bridge_.Output();
  auto next = Connect("unix:" + SocketPath());
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*next));
}

// The chip acknowledges nothing for a long while: the link's queue fills, and what the bridge
// cannot hand over is refused as such, not as "link down".
class BacklogBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BridgeTest::SetUp());
    emulator_->Stop();
    EmulatorConfig config;
    config.withholdAcksEveryMs = 1000;
    config.withholdAcksMs = 60000;
    emulator_ = std::make_unique<ControllerEmulator>(config);
    ASSERT_TRUE(emulator_->Start(line_.master));
  }
};

TEST_F(BacklogBridgeTest, AFullQueueIsSaidAsSuchAndCommandsAreAnswered) {
  StartBridge({"--h4", "unix:" + SocketPath()}, "listening on unix:");
  auto client = Connect("unix:" + SocketPath());
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(*client));
  usleep(1200 * 1000);  // into the period without acknowledgements
  // Past the 4096 reliable packets the library lets wait for acknowledgement.
  H4Bytes burst;
  for (int i = 0; i < 4200; ++i) {
    const H4Bytes acl = AclPacket(0, 0);
    burst.insert(burst.end(), acl.begin(), acl.end());
  }
  ASSERT_TRUE(client->Send(burst));
  ASSERT_TRUE(client->Send(kReadBdAddr));
  EXPECT_FALSE(bridge_.WaitLine("backlog full", kWait).empty()) << bridge_.Output();
  auto answer = client->Next([](const H4Bytes& p) { return H4Answers(p, OP_READ_BD_ADDR); }, kWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (H4Bytes{4, 0x0F, 4, 0x07, 1, 0x09, 0x10}));  // Memory Capacity Exceeded
  EXPECT_THAT(bridge_.Output(), ::testing::Not(HasSubstr("link down")));
}

// The kernel's side of /dev/vhci, played on a pseudo-terminal: the bridge opens its slave as
// it would open the device.
class VhciBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BridgeTest::SetUp());
    ASSERT_TRUE(OpenPtyPair(&vhci_, nullptr));
  }
  void TearDown() override {
    BridgeTest::TearDown();
    ClosePtyPair(&vhci_);
  }
  PtyPair vhci_;
};

TEST_F(VhciBridgeTest, CreatesTheControllerAndForwardsBothWays) {
  std::vector<std::string> all{"bridge", "--port", line_.slavePath, "--vhci", vhci_.slavePath};
  ASSERT_TRUE(bridge_.Start(BCSP_CLI_PATH, all));
  H4Peer kernel(vhci_.master, false);
  // The create-controller request: the vendor packet type and "primary controller".
  uint8_t request[2] = {0, 0};
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (got < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd in{vhci_.master, POLLIN, 0};
    if (poll(&in, 1, 100) <= 0) continue;
    const ssize_t n = read(vhci_.master, request + got, 2 - got);
    if (n > 0) got += static_cast<size_t>(n);
  }
  ASSERT_EQ(got, 2u) << bridge_.Output();
  EXPECT_EQ(request[0], 0xFF);
  EXPECT_EQ(request[1], 0x00);
  ASSERT_TRUE(kernel.Send({0xFF, 0x00, 0x03, 0x00}));  // the new controller is index 3
  EXPECT_FALSE(bridge_.WaitLine("vhci: controller hci3", kWait).empty()) << bridge_.Output();

  // What BlueZ sends first, and data both ways.
  ASSERT_TRUE(kernel.Send(H4Command(OP_RESET)));
  EXPECT_EQ(kernel.Next(kWait), (H4Bytes{4, 0x0E, 4, 1, 0x03, 0x0C, 0}));
  ASSERT_NO_FATAL_FAILURE(ExpectBdAddr(kernel));
  const H4Bytes acl = AclPacket(1000, 5);
  ASSERT_TRUE(kernel.Send(acl));
  EXPECT_EQ(kernel.Next([](const H4Bytes& b) { return b[0] == 2; }, kWait), acl);
  EXPECT_EQ(bridge_.Stop(), 0) << bridge_.Output();
  EXPECT_THAT(bridge_.Output(), HasSubstr("host to controller: 3 packets"));
}

TEST_F(VhciBridgeTest, FailsWithTheReasonWhenTheHandshakeIsNotAnswered) {
  std::vector<std::string> all{"bridge", "--port", line_.slavePath, "--vhci", vhci_.slavePath};
  ASSERT_TRUE(bridge_.Start(BCSP_CLI_PATH, all));
  EXPECT_EQ(bridge_.Wait(milliseconds(20000)), 1) << bridge_.Output();
  EXPECT_THAT(bridge_.Output(), HasSubstr("no answer to the create-controller request"));
}

TEST_F(VhciBridgeTest, EndsOnAMisframedPacketFromTheDevice) {
  std::vector<std::string> all{"bridge", "--port", line_.slavePath, "--vhci", vhci_.slavePath};
  ASSERT_TRUE(bridge_.Start(BCSP_CLI_PATH, all));
  H4Peer kernel(vhci_.master, false);
  // Answer at once (the request is read by the bridge's peer only as bytes to skip).
  ASSERT_TRUE(kernel.Send({0xFF, 0x00, 0x00, 0x00}));
  ASSERT_FALSE(bridge_.WaitLine("vhci: controller hci0", kWait).empty()) << bridge_.Output();
  ASSERT_TRUE(kernel.Send({0x09, 0x00}));
  EXPECT_EQ(bridge_.Wait(kWait), 1) << bridge_.Output();
  EXPECT_THAT(bridge_.Output(), HasSubstr("bad H4 packet type 0x09"));
}

TEST(BridgeOptions, RefusesBadTransportsAndMissingForms) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bridge", "--port", "/dev/null"},
        std::vector<std::string>{"bridge", "--port", "/dev/null", "--h4", "udp:1:2"},
        std::vector<std::string>{"bridge", "--port", "/dev/null", "--h4", "/dev/ttyS0"},
        std::vector<std::string>{"bridge", "--port", "/dev/null", "--h4", "pty", "--vhci"}}) {
    ChildProcess run;
    ASSERT_TRUE(run.Start(BCSP_CLI_PATH, args));
    EXPECT_NE(run.Wait(kWait), 0) << run.Output();
    EXPECT_EQ(std::count(run.Output().begin(), run.Output().end(), '\n'), 1) << run.Output();
  }
}

}  // namespace
}  // namespace bcsp_tools

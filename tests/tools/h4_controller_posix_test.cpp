// The emulator in front of an external H4 controller, played by the test on a socket pair,
// with a host on the BCSP side (`bcsp bridge`, an H4 client of the test's): what crosses each
// way, the power-on and restart resets, and what the controller sends out of turn.
#include "h4_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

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

constexpr milliseconds kWait{5000};
const H4Bytes kReset = H4Command(OP_RESET);
const H4Bytes kResetDone{4, 0x0E, 4, 1, 0x03, 0x0C, 0};

class H4ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::string(BCSP_TEST_DIR "/h4c_registry_") + std::to_string(getpid()) + ".reg";
    setenv("BCSP_REGISTRY", registry_.c_str(), 1);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    controller_ = std::make_unique<H4Peer>(pair[1]);
    side_ = std::make_unique<H4ControllerSide>(pair[0]);
    ASSERT_TRUE(OpenPtyPair(&line_, nullptr));
    emulator_ = std::make_unique<ControllerEmulator>(Config(), side_.get());
    ASSERT_TRUE(emulator_->Start(line_.master));
    ASSERT_TRUE(side_->Start([this](std::function<void()> work) {
      emulator_->Post([work = std::move(work)](FaultLine&, EmuTime) { work(); });
    }));
    // The chip's first boot resets the controller.
    ASSERT_EQ(controller_->Next(kWait), kReset);
    ASSERT_TRUE(controller_->Send(kResetDone));

    socket_ = "/tmp/bcsp_h4c_test_" + std::to_string(getpid()) + ".sock";
    ASSERT_TRUE(bridge_.Start(BCSP_CLI_PATH,
                              {"bridge", "--port", line_.slavePath, "--h4", "unix:" + socket_}));
    ASSERT_FALSE(bridge_.WaitLine("listening on", kWait).empty()) << bridge_.Output();
    bcsp_bridge::TransportSpec named;
    bcsp_bridge::TransportError error;
    ASSERT_TRUE(bcsp_bridge::ParseTransport("unix:" + socket_, {}, &named, &error));
    host_ = std::make_unique<H4Peer>(bcsp_bridge::ConnectTransport(named, 0, &error));
    ASSERT_GE(host_->fd(), 0) << error.message;
  }
  virtual EmulatorConfig Config() const { return {}; }
  void TearDown() override {
    host_.reset();
    if (bridge_.pid() > 0) bridge_.Stop();
    emulator_->Stop();
    side_->Stop();
    ClosePtyPair(&line_);
    unlink(registry_.c_str());
  }
  // One command from the host to the controller, answered there.
  void RoundTrip(uint16_t opcode, uint8_t answerByte) {
    ASSERT_TRUE(host_->Send(H4Command(opcode)));
    ASSERT_EQ(controller_->Next(kWait), H4Command(opcode));
    const H4Bytes answer{
        4, 0x0E,      5, 1, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8),
        0, answerByte};
    ASSERT_TRUE(controller_->Send(answer));
    EXPECT_EQ(host_->Next([opcode](const H4Bytes& p) { return H4Answers(p, opcode); }, kWait),
              answer);
  }

  std::string registry_, socket_;
  std::unique_ptr<H4Peer> controller_, host_;
  std::unique_ptr<H4ControllerSide> side_;
  PtyPair line_;
  std::unique_ptr<ControllerEmulator> emulator_;
  ChildProcess bridge_;
};

TEST_F(H4ControllerTest, CarriesCommandsEventsAclAndScoBothWays) {
  ASSERT_NO_FATAL_FAILURE(RoundTrip(OP_READ_BD_ADDR, 0x42));
  // Data both ways, several sizes, the controller's stream cut at odd places.
  std::vector<H4Bytes> fromHost, fromController;
  for (uint16_t size : {0, 1, 192, 1021, 4091}) {
    H4Bytes acl{2, 0x2A, 0x20, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8)};
    acl.resize(5 + size, static_cast<uint8_t>(size));
    fromHost.push_back(acl);
    acl[1] = 0x2B;
    fromController.push_back(acl);
  }
  fromHost.push_back({3, 0x01, 0x00, 3, 1, 2, 3});
  fromController.push_back({3, 0x01, 0x00, 3, 4, 5, 6});
  H4Bytes stream;
  for (const H4Bytes& p : fromController)
    stream.insert(stream.end(), p.begin(), p.end());
  for (const H4Bytes& p : fromHost)
    ASSERT_TRUE(host_->Send(p));
  for (size_t at = 0; at < stream.size(); at += 777) {
    const size_t n = std::min<size_t>(777, stream.size() - at);
    ASSERT_TRUE(controller_->Send(H4Bytes(stream.begin() + at, stream.begin() + at + n)));
  }
  // In order within each kind; SCO (unreliable on BCSP) may overtake ACL (reliable).
  auto arrivals = [](H4Peer& end, size_t count) {
    std::vector<H4Bytes> acl, sco;
    for (size_t i = 0; i < count; ++i) {
      auto p = end.Next([](const H4Bytes& b) { return b[0] == 2 || b[0] == 3; }, kWait);
      if (!p) break;
      ((*p)[0] == 2 ? acl : sco).push_back(*p);
    }
    acl.insert(acl.end(), sco.begin(), sco.end());
    return acl;
  };
  EXPECT_EQ(arrivals(*controller_, fromHost.size()), fromHost);
  EXPECT_EQ(arrivals(*host_, fromController.size()), fromController);
  const H4ControllerStats s = side_->Stats();
  EXPECT_EQ(s.resets, 1u);
  EXPECT_EQ(s.discarded, 1u);  // the answer to the power-on reset
  EXPECT_EQ(s.toHost.dropped, 0u);
}

TEST_F(H4ControllerTest, AChipRestartResetsTheControllerAndDropsItsOldLife) {
  ASSERT_NO_FATAL_FAILURE(RoundTrip(OP_READ_LOCAL_VERSION, 1));
  emulator_->Restart();
  ASSERT_EQ(controller_->Next(kWait), kReset);
  // Sent before the reset was answered: from before the power cycle, never reaching the host.
  const H4Bytes stale{4, 0x13, 5, 1, 0x2A, 0x00, 1, 0};
  ASSERT_TRUE(controller_->Send(stale));
  ASSERT_TRUE(controller_->Send(kResetDone));
  // The host sees the link go and come back, then talks to the fresh controller.
  auto lost = host_->Next([](const H4Bytes& p) { return bcsp_test::H4IsEvent(p, 0xFF); }, kWait);
  ASSERT_TRUE(lost.has_value());
  ASSERT_FALSE(bridge_.WaitLine("link restored", kWait).empty()) << bridge_.Output();
  ASSERT_NO_FATAL_FAILURE(RoundTrip(OP_READ_BD_ADDR, 0x43));
  const H4ControllerStats s = side_->Stats();
  EXPECT_EQ(s.resets, 2u);
  EXPECT_EQ(s.discarded, 3u);  // two reset answers and the stale event
}

TEST_F(H4ControllerTest, AMisframedControllerStreamIsCountedAndResynchronised) {
  // The bridge drops what comes for a host it has not attached yet, and the host's connect
  // may return before that: one round trip first proves the whole path is there.
  ASSERT_NO_FATAL_FAILURE(RoundTrip(OP_READ_BD_ADDR, 0x42));
  // A stray byte, then an ACL whose length is past what BCSP carries: both reported, the
  // oversize payload skipped exactly, and the event behind them still arrives.
  H4Bytes bad{0x07, 2, 0x2A, 0x20, 0x00, 0x10};  // 4096 data bytes
  bad.resize(bad.size() + 4096, 0xEE);
  const H4Bytes event{4, 0x0F, 4, 0, 1, 0x05, 0x04};
  bad.insert(bad.end(), event.begin(), event.end());
  ASSERT_TRUE(controller_->Send(bad));
  EXPECT_EQ(host_->Next(kWait), event);
  EXPECT_EQ(side_->Stats().faults, 2u);
  EXPECT_THAT(side_->LastFault(), ::testing::HasSubstr("length 4096"));
  EXPECT_FALSE(side_->ControllerGone());
}

TEST_F(H4ControllerTest, ALinkLossIsToldAsAHostStackUnderstandsIt) {
  // Two connections open on the controller, and a command it never answers.
  const H4Bytes classic{4, 0x03, 11, 0x00, 0x41, 0x00, 1, 2, 3, 4, 5, 6, 1, 0};
  const H4Bytes le{4, 0x3E, 19, 0x01, 0x00, 0x40, 0x00, 0, 0,    1,    2,
                   3, 4,    5,  6,    0x18, 0,    0,    0, 0xF4, 0x01, 0};
  ASSERT_NO_FATAL_FAILURE(RoundTrip(OP_READ_BD_ADDR, 0x42));
  ASSERT_TRUE(controller_->Send(classic));
  ASSERT_TRUE(controller_->Send(le));
  ASSERT_EQ(host_->Next(kWait), classic);
  ASSERT_EQ(host_->Next(kWait), le);
  ASSERT_TRUE(host_->Send(H4Command(OP_READ_LOCAL_NAME)));
  ASSERT_EQ(controller_->Next(kWait), H4Command(OP_READ_LOCAL_NAME));

  emulator_->Restart();
  // The rebooting chip's links go down over the air: the controller is told to close them
  // (so its peers learn), then reset.
  EXPECT_EQ(controller_->Next(kWait), (H4Bytes{1, 0x06, 0x04, 3, 0x41, 0x00, 0x13}));
  EXPECT_EQ(controller_->Next(kWait), (H4Bytes{1, 0x06, 0x04, 3, 0x40, 0x00, 0x13}));
  ASSERT_EQ(controller_->Next(kWait), kReset);
  ASSERT_TRUE(controller_->Send(kResetDone));

  // What the host sees, in order: libbcsp's own link-lost event, the owed command failed
  // with Hardware Failure, each connection closed (Connection Timeout), and at
  // re-synchronisation a Hardware Error event, after which a stack initialises again.
  const std::vector<H4Bytes> told{
      {4, 0xFF, 15, 'L', 'i', 'n', 'k', ' ', 'L', 'o', 's', 't', ':', 'Q', 'E', 'L', '!', 0},
      {4, 0x0F, 4, 0x03, 1, 0x14, 0x0C},
      {4, 0x05, 4, 0, 0x41, 0x00, 0x08},
      {4, 0x05, 4, 0, 0x40, 0x00, 0x08},
      {4, 0x10, 1, 0x00},
  };
  for (const H4Bytes& expected : told)
    EXPECT_EQ(host_->Next(kWait), expected);
  EXPECT_FALSE(
      bridge_.WaitLine("link lost: 1 unanswered commands failed, 2 connections closed", kWait)
          .empty())
      << bridge_.Output();
  ASSERT_NO_FATAL_FAILURE(RoundTrip(OP_READ_BD_ADDR, 0x43));
  // The closed connections are forgotten: the next restart closes none.
  emulator_->Restart();
  ASSERT_EQ(controller_->Next(kWait), kReset);
}

// The reader thread posts every packet to the emulator's thread and wakes it: stopping the
// emulator meanwhile must not race that wake-up (TSan watches the run).
TEST_F(H4ControllerTest, StopsAndStartsWhileTheControllerKeepsSending) {
  ASSERT_NO_FATAL_FAILURE(RoundTrip(OP_READ_BD_ADDR, 0x42));
  std::atomic<bool> done{false};
  std::thread flood([&] {
    const H4Bytes event{4, 0x13, 5, 1, 0x2A, 0x00, 1, 0};
    while (!done.load() && controller_->Send(event)) {
    }
  });
  for (int i = 0; i < 30; ++i) {
    usleep(1000);
    emulator_->Stop();
    ASSERT_TRUE(emulator_->Start(line_.master));
  }
  done.store(true);
  flood.join();
  EXPECT_FALSE(side_->ControllerGone());
  EXPECT_TRUE(emulator_->Running());
}

// `bcsp emulate --controller h4:unix:...` against a controller that goes away: one line that
// says so and exit status 1, never a silent death by SIGPIPE (status 141). A controller that
// closes with the reset unread resets the connection, which is a reason too.
TEST(H4ControllerLost, EmulateEndsWithTheReason) {
  struct Case {
    const char* name;
    bool readReset;  // the controller reads the power-on reset before it goes
  };
  for (const Case& c : {Case{"at once", false}, Case{"after the reset", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = "/tmp/bcsp_h4c_lost_" + std::to_string(getpid()) + ".sock";
    bcsp_bridge::TransportSpec named;
    bcsp_bridge::TransportError error;
    ASSERT_TRUE(bcsp_bridge::ParseTransport("unix:" + path, {true, false}, &named, &error));
    auto listener = bcsp_bridge::Listener::Open(named, &error);
    ASSERT_NE(listener, nullptr) << error.message;
    ChildProcess emulate;
    ASSERT_TRUE(emulate.Start(BCSP_CLI_PATH, {"emulate", "--controller", "h4:unix:" + path}));
    const int fd = listener->Accept(&error);
    ASSERT_GE(fd, 0) << error.message;
    {
      H4Peer controller(fd);
      if (c.readReset) {
        ASSERT_EQ(controller.Next(kWait), kReset);
      }
    }
    EXPECT_EQ(emulate.Wait(kWait), 1) << emulate.Output();
    EXPECT_THAT(emulate.Output(),
                ::testing::ContainsRegex("bcsp emulate: the external controller unix:/tmp/"
                                         "bcsp_h4c_lost_[0-9]+.sock is gone: (it closed the "
                                         "connection|it stopped taking packets|Connection "
                                         "reset by peer)"));
  }
}

// The chip's own queue towards the host holds only four packets here: a controller that sends
// far more at once (as btvirt does, its peer's host being paced only by btvirt's immediate
// completed-packet events) must still have every packet delivered, in order.
class H4ControllerSlowLinkTest : public H4ControllerTest {
 protected:
  EmulatorConfig Config() const override {
    EmulatorConfig config;
    config.maxPending = 4;
    return config;
  }
};

TEST_F(H4ControllerSlowLinkTest, WhatTheLinkCannotTakeYetWaitsInOrder) {
  constexpr uint32_t kPackets = 400;
  ASSERT_NO_FATAL_FAILURE(RoundTrip(OP_READ_BD_ADDR, 0x42));  // the host attached, as above
  const uint64_t packetsBefore = side_->Stats().toHost.packets;
  H4Bytes burst;
  for (uint32_t id = 0; id < kPackets; ++id) {
    H4Bytes acl{2, 0x2A, 0x20, 100, 0};
    acl.resize(5 + 100, static_cast<uint8_t>(id * 3));
    std::memcpy(acl.data() + 5, &id, 4);
    burst.insert(burst.end(), acl.begin(), acl.end());
  }
  ASSERT_TRUE(controller_->Send(burst));
  for (uint32_t id = 0; id < kPackets; ++id) {
    auto p = host_->Next([](const H4Bytes& b) { return b[0] == 2; }, kWait);
    ASSERT_TRUE(p.has_value()) << "packet " << id;
    uint32_t got;
    std::memcpy(&got, p->data() + 5, 4);
    ASSERT_EQ(got, id);
  }
  EXPECT_EQ(side_->Stats().toHost.dropped, 0u);
  EXPECT_EQ(side_->Stats().toHost.packets - packetsBefore, kPackets);
}

TEST(H4ControllerNames, AreParsedWithTheTransportNames) {
  std::string error;
  for (const char* bad : {"unix:/tmp/x", "h4:pty", "h4:udp:1:2", "h4:"}) {
    EXPECT_EQ(OpenH4Controller(bad, &error), nullptr) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  EXPECT_EQ(OpenH4Controller("h4:unix:/nonexistent/controller", &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("cannot connect"));
}

}  // namespace
}  // namespace bcsp_tools

// The controller emulator on a real pseudo-terminal, driven from the other end with the codec.
#include "emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "codec/packet.h"
#include "codec/slip.h"
#include "fixtures/wire_peer.h"
#include "pty.h"
#include "support/platform.h"

namespace bcsp_tools {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ::testing::ElementsAreArray;

const Bytes kSync{0xDA, 0xDC, 0xED, 0xED};
const Bytes kSyncResp{0xAC, 0xAF, 0xEF, 0xEE};
const Bytes kConf{0xAD, 0xEF, 0xAC, 0xED};
const Bytes kConfResp{0xDE, 0xAD, 0xD0, 0xD0};

// Generous: only a broken emulator makes a wait run out.
constexpr milliseconds kWait{2000};

struct Frame {
  Clock::time_point time;
  bool reliable = false;
  bool crc = false;
  uint8_t seq = 0;
  uint8_t ack = 0;
  uint8_t channel = 0;
  Bytes payload;
};

// The host's end of the line: the slave of the pty, with a decoder record of its own.
class HostEnd {
 public:
  explicit HostEnd(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~HostEnd() {
    SlipDecoderDiscard(&decoder_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void Send(uint8_t channel, const Bytes& payload, bool reliable, uint8_t seq, uint8_t ack) {
    SendRaw(testkit::BuildFrame(channel, payload, reliable, seq, ack));
  }
  void SendLe(const Bytes& message) { Send(CHANNEL_LE, message, false, 0, 0); }
  void SendRaw(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The SLIP frame of `packet` as it stands, a damaged header or length included.
  static Bytes Frame(const Bytes& packet) {
    PacketBuffer* p = AllocPacket(static_cast<uint16_t>(packet.size()), 0);
    std::memcpy(p->storage, packet.data(), packet.size());
    PacketBuffer* f = SlipEncode(p);
    Bytes frame(PacketData(f), PacketData(f) + f->length);
    PlatFree(f);
    PlatFree(p);
    return frame;
  }

  // The next valid frame, or none within `timeout`.
  std::optional<bcsp_tools::Frame> Next(milliseconds timeout = kWait) {
    auto deadline = Clock::now() + timeout;
    while (frames_.empty()) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      raw_.insert(raw_.end(), buffer, buffer + n);
      SlipDecodeWith(&decoder_, buffer, static_cast<uint32_t>(n), &Deliver, this, &Check);
    }
    bcsp_tools::Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

  // The next frame that `match` accepts; the others are skipped.
  template <typename Match>
  std::optional<bcsp_tools::Frame> NextWhere(Match match, milliseconds timeout = kWait) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      auto f = Next(left);
      if (!f) return std::nullopt;
      if (match(*f)) return f;
    }
    return std::nullopt;
  }
  std::optional<bcsp_tools::Frame> NextLe(const Bytes& message, milliseconds timeout = kWait) {
    return NextWhere(
        [&](const bcsp_tools::Frame& f) { return f.channel == CHANNEL_LE && f.payload == message; },
        timeout);
  }
  std::optional<bcsp_tools::Frame> NextOn(uint8_t channel, milliseconds timeout = kWait) {
    return NextWhere(
        [&](const bcsp_tools::Frame& f) {
          return f.channel == channel && !(channel == 0 && !f.payload.empty());
        },
        timeout);
  }

  const Bytes& Raw() const { return raw_; }

 private:
  static bool Check(PacketBuffer* packet, uint32_t* collected) {
    return CheckRxPacket(packet, collected) == RX_CHECK_OK;
  }
  static void Deliver(void* context, uint16_t, PacketBuffer* packet) {
    auto* self = static_cast<HostEnd*>(context);
    const uint8_t* h = packet->storage;
    bcsp_tools::Frame f;
    f.time = Clock::now();
    f.reliable = HeaderReliable(h);
    f.crc = HeaderCrcPresent(h);
    f.seq = HeaderSeq(h);
    f.ack = HeaderAck(h);
    f.channel = HeaderChannel(h);
    f.payload.assign(h + 4, h + packet->length);
    self->frames_.push_back(std::move(f));
    PlatFree(packet);
  }

  int fd_ = -1;
  SlipDecoder decoder_{};
  std::deque<bcsp_tools::Frame> frames_;
  Bytes raw_;
};

class EmulatorOnPty : public ::testing::Test {
 protected:
  void Start(EmulatorConfig config = {}) {
    std::string error;
    ASSERT_TRUE(OpenPtyPair(&pty_, &error)) << error;
    emulator_ = std::make_unique<ControllerEmulator>(config);
    host_ = std::make_unique<HostEnd>(pty_.slavePath);
    ASSERT_TRUE(host_->ok());
    ASSERT_TRUE(emulator_->Start(pty_.master));
  }
  void TearDown() override {
    if (emulator_) emulator_->Stop();
    host_.reset();
    ClosePtyPair(&pty_);
  }
  // The whole handshake, ending in Garrulous.
  void LinkUp() {
    host_->SendLe(kSync);
    ASSERT_TRUE(host_->NextLe(kSyncResp));
    host_->SendLe(kSyncResp);
    ASSERT_TRUE(host_->NextLe(kConf));
    host_->SendLe(kConf);
    ASSERT_TRUE(host_->NextLe(kConfResp));
    host_->SendLe(kConfResp);
    WaitForState(EmulatorLinkState::Garrulous);
  }
  void WaitForState(EmulatorLinkState state) {
    auto deadline = Clock::now() + kWait;
    while (emulator_->State() != state && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_EQ(emulator_->State(), state);
  }
  // Sends a reliable command and returns the reliable answer on `channel`, acknowledging
  // it; checks the ack-only frame that answers the command first.
  Frame Exchange(uint8_t channel, const Bytes& payload) {
    host_->Send(channel, payload, true, hostSeq_, hostAck_);
    hostSeq_ = (hostSeq_ + 1) & 7;
    auto ack = host_->NextWhere([](const Frame& f) { return f.channel == 0; });
    EXPECT_TRUE(ack.has_value());
    if (ack) {
      EXPECT_EQ(ack->ack, hostSeq_) << "ack-only frame names the next seq";
    }
    auto answer = host_->NextWhere([&](const Frame& f) { return f.channel == channel; });
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_TRUE(answer->reliable);
    EXPECT_EQ(answer->seq, hostAck_);
    hostAck_ = (answer->seq + 1) & 7;
    host_->Send(0, {}, false, 0, hostAck_);
    return *answer;
  }

  PtyPair pty_;
  std::unique_ptr<ControllerEmulator> emulator_;
  std::unique_ptr<HostEnd> host_;
  uint8_t hostSeq_ = 0;
  uint8_t hostAck_ = 0;
};

TEST_F(EmulatorOnPty, BootsSendingSyncRepeatedlyAndNeverEarly) {
  const Clock::time_point start = Clock::now();
  Start();
  auto first = host_->NextLe(kSync);
  auto second = host_->NextLe(kSync);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->reliable);
  EXPECT_EQ(first->seq, 0);
  // Never early: the k-th SYNC leaves no sooner than k - 1 periods after the start, so the
  // count sent by now is bounded by the time since the start. The gap between two receive
  // times would not do: a late first read on a busy machine shortens it.
  const uint64_t sent = emulator_->Stats().syncsSent;
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(sent, 2u);
  EXPECT_LE(sent, 1 + elapsed / milliseconds(EmulatorConfig{}.syncPeriodMs));
  EXPECT_EQ(emulator_->State(), EmulatorLinkState::Shy);
}

TEST_F(EmulatorOnPty, CompletesTheHandshakeFromBothSides) {
  Start();
  LinkUp();
  EmulatorStats s = emulator_->Stats();
  EXPECT_EQ(s.linkUps, 1u);
  EXPECT_GE(s.syncsSent, 1u);
  EXPECT_EQ(s.badFrames, 0u);
}

TEST_F(EmulatorOnPty, IgnoresConfAndDataBeforeSyncResp) {
  Start();
  host_->SendLe(kConf);
  host_->Send(CHANNEL_HCI, {0x03, 0x0C, 0x00}, true, 0, 0);
  host_->SendLe(kSync);  // answered, so what came before it has been handled
  ASSERT_TRUE(host_->NextLe(kSyncResp));
  EXPECT_EQ(emulator_->Stats().received[CHANNEL_LE], 2u);
  EXPECT_EQ(emulator_->Stats().ignoredWhileDown, 1u);
  EXPECT_EQ(emulator_->Stats().hciCommands, 0u);
  EXPECT_EQ(emulator_->State(), EmulatorLinkState::Shy);
}

struct HciCase {
  const char* name;
  Bytes command;
  Bytes event;
};
void PrintTo(const HciCase& c, std::ostream* os) {
  *os << c.name;
}

class EmulatorHci : public EmulatorOnPty, public ::testing::WithParamInterface<HciCase> {};

TEST_P(EmulatorHci, AnswersOnChannel5) {
  Start();
  LinkUp();
  Frame answer = Exchange(CHANNEL_HCI, GetParam().command);
  EXPECT_THAT(answer.payload, ElementsAreArray(GetParam().event));
  EXPECT_EQ(emulator_->Stats().hciCommands, 1u);
  EXPECT_EQ(emulator_->Stats().lastOpcode, GetParam().command[0] | (GetParam().command[1] << 8));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, EmulatorHci,
    ::testing::Values(HciCase{"Reset", {0x03, 0x0C, 0x00}, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
                      HciCase{
                          "ReadBdAddr",
                          {0x09, 0x10, 0x00},
                          {0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x17, 0xA5, 0x0E, 0x5B, 0x02, 0x00}},
                      HciCase{"Unknown", {0x45, 0x0C, 0x00}, {0x0F, 0x04, 0x01, 0x01, 0x45, 0x0C}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmulatorOnPty, NumbersItsPacketsInOrderAndWraps) {
  Start();
  LinkUp();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Frame answer = Exchange(CHANNEL_HCI, {0x09, 0x10, 0x00});
    EXPECT_EQ(answer.seq, i % 8);
  }
  EXPECT_EQ(emulator_->Stats().retransmissions, 0u);
}

TEST_F(EmulatorOnPty, LoopsAclBackReliablyAndScoUnreliably) {
  Start();
  LinkUp();
  Bytes acl{0x01, 0x20, 0x04, 0x00, 0xC0, 0xDB, 0x11, 0x22};  // escaped bytes travel too
  EXPECT_THAT(Exchange(CHANNEL_ACL, acl).payload, ElementsAreArray(acl));

  Bytes sco{0x02, 0x00, 0x03, 0x01, 0x02, 0x03};
  host_->Send(CHANNEL_SCO, sco, false, 0, hostAck_);
  auto echo = host_->NextOn(CHANNEL_SCO);
  ASSERT_TRUE(echo);
  EXPECT_FALSE(echo->reliable);
  EXPECT_THAT(echo->payload, ElementsAreArray(sco));
  EmulatorStats s = emulator_->Stats();
  EXPECT_EQ(s.aclEchoed, 1u);
  EXPECT_EQ(s.scoEchoed, 1u);
  EXPECT_EQ(s.acksSent, 1u) << "only the reliable packet is acknowledged";
  // Taken in: the four handshake messages, the ACL packet, the ack-only frame for its echo
  // and the SCO packet.
  EXPECT_EQ(s.received[CHANNEL_LE], 4u);
  EXPECT_EQ(s.received[CHANNEL_ACL], 1u);
  EXPECT_EQ(s.received[CHANNEL_ACK], 1u);
  EXPECT_EQ(s.received[CHANNEL_SCO], 1u);
  EXPECT_EQ(s.received[CHANNEL_HCI], 0u);
}

TEST_F(EmulatorOnPty, SendsCorrectCrcsWhenConfigured) {
  EmulatorConfig config;
  config.crc = true;
  Start(config);
  auto sync = host_->NextLe(kSync);  // Check() verified the CRC, or the frame is not here
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->crc);
  LinkUp();
  Frame answer = Exchange(CHANNEL_HCI, {0x03, 0x0C, 0x00});
  EXPECT_TRUE(answer.crc);
}

TEST_F(EmulatorOnPty, IgnoresBadFramesAndAnswersTheNextGoodOne) {
  Start();
  LinkUp();
  Bytes packet{0x80, 0x35, 0x00, 0x00, 0x09, 0x10, 0x00};  // reliable seq 0, channel 5, 3 bytes
  packet[3] = static_cast<uint8_t>(HeaderChecksumOf(packet.data()) ^ 0x01);
  host_->SendRaw(HostEnd::Frame(packet));
  Bytes longer{0x80, 0x35, 0x00, 0x00, 0x09, 0x10, 0x00, 0x00};  // one byte more than it says
  longer[3] = HeaderChecksumOf(longer.data());
  host_->SendRaw(HostEnd::Frame(longer));
  Bytes badCrc{0xC0, 0x35, 0x00, 0x00, 0x09, 0x10, 0x00, 0x12, 0x34};  // CRC flag, wrong CRC
  badCrc[3] = HeaderChecksumOf(badCrc.data());
  host_->SendRaw(HostEnd::Frame(badCrc));
  Frame answer = Exchange(CHANNEL_HCI, {0x09, 0x10, 0x00});
  EXPECT_EQ(answer.payload[0], 0x0E);
  EmulatorStats s = emulator_->Stats();
  EXPECT_EQ(s.badFrames, 3u);
  EXPECT_EQ(s.hciCommands, 1u);
}

TEST_F(EmulatorOnPty, RetransmitsUntilAcknowledgedWithinAWindowOfTwo) {
  Start();
  LinkUp();
  // Three commands in one write, so that the first repeats cannot come before the third is
  // in and must carry its ack; none of the answers acknowledged.
  Bytes commands;
  for (uint8_t seq = 0; seq < 3; ++seq) {
    const Bytes frame = testkit::BuildFrame(CHANNEL_HCI, {0x09, 0x10, 0x00}, true, seq, 0);
    commands.insert(commands.end(), frame.begin(), frame.end());
  }
  host_->SendRaw(commands);
  std::vector<Frame> answers;
  while (answers.size() < 4) {  // two first transmissions and at least one round of repeats
    auto f = host_->NextOn(CHANNEL_HCI);
    ASSERT_TRUE(f);
    answers.push_back(*f);
  }
  for (const Frame& f : answers)
    EXPECT_LE(f.seq, 1) << "the third waits for window credit";
  EXPECT_EQ(answers[2].seq, 0);
  EXPECT_EQ(answers[3].seq, 1);
  EXPECT_EQ(answers[2].ack, 3) << "repeats carry the current ack";
  EXPECT_GE(emulator_->Stats().retransmissions, 2u);

  host_->Send(0, {}, false, 0, 2);  // acknowledges both
  auto third =
      host_->NextWhere([](const Frame& f) { return f.channel == CHANNEL_HCI && f.seq == 2; });
  ASSERT_TRUE(third);
}

TEST_F(EmulatorOnPty, DropsOutOfOrderPacketsAndRepeatsItsAck) {
  Start();
  LinkUp();
  host_->Send(CHANNEL_HCI, {0x09, 0x10, 0x00}, true, 3, 0);  // expected seq 0
  auto ack = host_->NextOn(0);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack, 0);
  EXPECT_EQ(emulator_->Stats().outOfOrder, 1u);
  EXPECT_EQ(emulator_->Stats().hciCommands, 0u);
  EXPECT_EQ(emulator_->Stats().received[CHANNEL_HCI], 0u) << "not taken in";
}

TEST_F(EmulatorOnPty, AnswersBccmdAndRebootsOnWarmReset) {
  EmulatorConfig config;
  config.warmBootMs = 50;
  config.identity.chipVersion = 0xBBAA;
  Start(config);
  LinkUp();
  // GETREQ of the chip version: the value comes back in place of the request's.
  Bytes get{0x00, 0x00, 0x09, 0x00, 0x05, 0x00, 0x1A, 0x28, 0x00, 0x00, 0x00, 0x00};
  Frame reply = Exchange(CHANNEL_VENDOR, get);
  EXPECT_THAT(reply.payload, ElementsAreArray({0x01, 0x00, 0x09, 0x00, 0x05, 0x00, 0x1A, 0x28, 0x00,
                                               0x00, 0xAA, 0xBB}));

  Bytes warm{0x02, 0x00, 0x09, 0x00, 0x06, 0x00, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00};
  host_->Send(CHANNEL_VENDOR, warm, true, hostSeq_, hostAck_);
  auto ack = host_->NextOn(0);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack, (hostSeq_ + 1) & 7);
  ASSERT_TRUE(host_->NextLe(kSync)) << "rebooted: SYNC again";
  EXPECT_EQ(emulator_->Stats().restarts, 1u);
  // Numbering starts again at 0 on both sides.
  hostSeq_ = hostAck_ = 0;
  LinkUp();
  EXPECT_EQ(Exchange(CHANNEL_HCI, {0x03, 0x0C, 0x00}).seq, 0);
}

TEST_F(EmulatorOnPty, RestartResetsNumberingAndSyncsAgain) {
  Start();
  LinkUp();
  Exchange(CHANNEL_HCI, {0x03, 0x0C, 0x00});
  emulator_->Restart();
  ASSERT_TRUE(host_->NextLe(kSync));
  WaitForState(EmulatorLinkState::Shy);
  hostSeq_ = hostAck_ = 0;
  LinkUp();
  EXPECT_EQ(Exchange(CHANNEL_HCI, {0x03, 0x0C, 0x00}).seq, 0);
  EXPECT_EQ(emulator_->Stats().restarts, 1u);
}

TEST_F(EmulatorOnPty, HostSyncAfterLinkUpRestartsNumbering) {
  Start();
  LinkUp();
  Exchange(CHANNEL_HCI, {0x03, 0x0C, 0x00});
  host_->SendLe(kSync);  // the host reopened its end
  ASSERT_TRUE(host_->NextLe(kSyncResp));
  ASSERT_TRUE(host_->NextLe(kSync)) << "back in Shy, the chip asks again";
  host_->SendLe(kSyncResp);
  WaitForState(EmulatorLinkState::Curious);
  hostSeq_ = hostAck_ = 0;
  EXPECT_EQ(Exchange(CHANNEL_HCI, {0x03, 0x0C, 0x00}).seq, 0);
}

TEST_F(EmulatorOnPty, SilentNeverWritesButStillReads) {
  EmulatorConfig config;
  config.silent = true;
  Start(config);
  host_->SendLe(kSync);
  EXPECT_FALSE(host_->Next(milliseconds(400)));
  EXPECT_TRUE(host_->Raw().empty());
  auto deadline = Clock::now() + kWait;
  while (emulator_->Stats().bytesRead < 10 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(emulator_->Stats().bytesRead, 10u);
  EXPECT_EQ(emulator_->Stats().bytesWritten, 0u);
}

TEST_F(EmulatorOnPty, DropRateOneLosesEveryFrameBothWays) {
  EmulatorConfig config;
  config.dropRate = 1.0;
  Start(config);
  host_->SendLe(kSync);
  EXPECT_FALSE(host_->Next(milliseconds(400)));
  EmulatorStats s = emulator_->Stats();
  EXPECT_GE(s.framesDroppedTx, 1u);
  EXPECT_EQ(s.framesDroppedTx, s.framesSent);
  EXPECT_EQ(s.framesDroppedRx, 1u);
  EXPECT_EQ(s.bytesWritten, 0u);
}

// Reads from the slave of `pty` until `count` bytes have come or `limit` has passed; `last`
// (may be nullptr) gets the time of the read that completed them.
Bytes ReadSlave(const PtyPair& pty, size_t count, std::chrono::seconds limit,
                Clock::time_point* last = nullptr) {
  Bytes got;
  int fd = open(pty.slavePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  const auto deadline = Clock::now() + limit;
  while (got.size() < count && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    uint8_t buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) got.insert(got.end(), buffer, buffer + n);
    if (last != nullptr) *last = Clock::now();
  }
  close(fd);
  return got;
}

Bytes FirstBytes(const EmulatorConfig& config, size_t count) {
  PtyPair pty;
  EXPECT_TRUE(OpenPtyPair(&pty, nullptr));
  ControllerEmulator emulator(config);
  EXPECT_TRUE(emulator.Start(pty.master));
  Bytes got = ReadSlave(pty, count, std::chrono::seconds(5));
  emulator.Stop();
  ClosePtyPair(&pty);
  got.resize(std::min(got.size(), count));
  return got;
}

TEST(EmulatorFaults, CorruptionIsReproducibleFromTheSeed) {
  EmulatorConfig config;
  config.corruptRate = 0.3;
  config.seed = 7;
  config.syncPeriodMs = 20;
  Bytes a = FirstBytes(config, 40);
  Bytes b = FirstBytes(config, 40);
  config.seed = 8;
  Bytes c = FirstBytes(config, 40);
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  config.corruptRate = 0;
  Bytes clean = FirstBytes(config, 40);
  EXPECT_NE(a, clean);
}

TEST(EmulatorFaults, PacedLineIsNeverFasterThanItsBaudRate) {
  EmulatorConfig config;
  config.baud = 600;  // 60 bytes a second: a 10-byte SYNC frame takes 167 ms
  PtyPair pty;
  ASSERT_TRUE(OpenPtyPair(&pty, nullptr));
  ControllerEmulator emulator(config);
  const auto start = Clock::now();
  ASSERT_TRUE(emulator.Start(pty.master));
  Clock::time_point last;
  const size_t got = ReadSlave(pty, 10, std::chrono::seconds(5), &last).size();
  emulator.Stop();
  ClosePtyPair(&pty);
  ASSERT_GE(got, 10u);
  // The last of the 10 bytes can leave no sooner than 9 byte times after the first.
  EXPECT_GE(last - start, milliseconds(150));
}

TEST_F(EmulatorOnPty, PacedLineTakesBytesInNoFasterThanItsBaudRate) {
  EmulatorConfig config;
  config.baud = 9600;  // 960 bytes a second: a 10-byte SYNC frame takes 10.4 ms
  Start(config);
  constexpr int kSyncs = 20;
  Bytes burst;
  for (int i = 0; i < kSyncs; ++i) {
    const Bytes frame = testkit::BuildFrame(CHANNEL_LE, kSync, false, 0, 0);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  const auto start = Clock::now();
  host_->SendRaw(burst);
  const auto deadline = start + kWait;
  while (emulator_->Stats().received[CHANNEL_LE] < kSyncs && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  const auto elapsed = Clock::now() - start;
  ASSERT_EQ(emulator_->Stats().received[CHANNEL_LE], static_cast<uint64_t>(kSyncs));
  EXPECT_EQ(emulator_->Stats().bytesRead, burst.size()) << "read at once, decoded at line rate";
  // The last byte of the 20th frame is through no sooner than 200 byte times (208 ms) after
  // the burst was written.
  EXPECT_GE(elapsed, milliseconds(205));
}

TEST_F(EmulatorOnPty, RestartsOnItsOwnEveryPeriod) {
  EmulatorConfig config;
  config.restartEveryMs = 400;
  const auto start = Clock::now();
  Start(config);
  LinkUp();
  ASSERT_TRUE(host_->NextLe(kSync)) << "rebooted: SYNC again";
  EXPECT_GE(Clock::now() - start, milliseconds(400));
  EXPECT_EQ(emulator_->Stats().restarts, 1u);
  WaitForState(EmulatorLinkState::Shy);
}

}  // namespace
}  // namespace bcsp_tools

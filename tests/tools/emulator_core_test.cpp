// The emulator's parts without threads or a descriptor: the link side behind its line, driven
// in explicit time by the test, seen from the host's end by the scripted peer's decoder.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/packet.h"
#include "fault_line.h"
#include "fixtures/wire_peer.h"

namespace bcsp_tools {
namespace {

using Bytes = std::vector<uint8_t>;
using testkit::BuildFrame;
using testkit::Frame;
using testkit::LeMsg;
using testkit::LePayload;

// The host's end: every write of the line, decoded, stamped in microseconds.
class HostEnd : public LineSink {
 public:
  void Write(const uint8_t* bytes, size_t count, EmuTime now) override {
    peer.OnLineBytes(
        bytes, count,
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
  }
  void OnLineRate(uint32_t baud) override { rates.push_back(baud); }
  testkit::WirePeer peer{[](const Bytes&) {}};
  std::vector<uint32_t> rates;
};

Bytes Le(LeMsg message) {
  return BuildFrame(CHANNEL_LE, LePayload(message), false, 0, 0);
}

class EmulatorCoreTest : public ::testing::Test {
 protected:
  void Boot(const EmulatorConfig& config = {}, HciSide* hci = nullptr,
            BccmdHandler* bccmd = nullptr) {
    line_ = std::make_unique<FaultLine>(config, &counters_, &host_, hci, bccmd);
    line_->Start(EmuTime{0});
  }
  // Runs every deadline up to and including `ms`.
  void RunTo(int64_t ms) {
    const EmuTime until = EmuMs(static_cast<uint64_t>(ms));
    while (line_->NextDeadline() <= until)
      line_->OnTimers(line_->NextDeadline());
    now_ = until;
  }
  void HostSends(const Bytes& frame, int64_t ms) {
    RunTo(ms);
    line_->TakeIn(frame.data(), frame.size(), now_);
  }
  void LinkUp(int64_t ms) {
    HostSends(Le(LeMsg::Sync), ms);
    HostSends(Le(LeMsg::SyncResp), ms + 1);
    HostSends(Le(LeMsg::ConfResp), ms + 2);
    RunTo(ms + 3);  // a paced line takes its time
    ASSERT_EQ(line_->Core().State(), EmulatorLinkState::Garrulous);
  }
  std::vector<Frame> Frames(const std::function<bool(const Frame&)>& pick) {
    return host_.peer.FramesMatching(pick);
  }
  size_t Count(LeMsg message) {
    return Frames([&](const Frame& f) { return f.IsLe(message); }).size();
  }
  std::vector<Frame> AckOnly() {
    return Frames([](const Frame& f) { return f.IsAckOnly(); });
  }
  std::vector<Frame> OnChannel(uint8_t channel) {
    return Frames([&](const Frame& f) { return f.channel == channel && !f.IsAckOnly(); });
  }

  EmulatorCounters counters_;
  HostEnd host_;
  std::unique_ptr<FaultLine> line_;
  EmuTime now_{};
};

TEST_F(EmulatorCoreTest, SyncRepeatsEveryPeriodUntilAnsweredAndNothingEarly) {
  Boot();
  EXPECT_EQ(Count(LeMsg::Sync), 1u);
  RunTo(249);
  EXPECT_EQ(Count(LeMsg::Sync), 1u);
  RunTo(250);
  EXPECT_EQ(Count(LeMsg::Sync), 2u);
  EXPECT_EQ(host_.peer.Frames().back().time, 250'000u);
}

// The host counts its link up at SYNC-RESP and may send data and CONF before its own SYNC-RESP
// reaches the chip. A chip that keeps the SHY rule (the default) ignores both; the lenient
// chip takes the data, the faulty one answers CONF.
struct EarlyDataCase {
  const char* name;
  bool strict;
  bool confWhileShy;
  bool taken;
};

class EarlyDataTest : public EmulatorCoreTest,
                      public ::testing::WithParamInterface<EarlyDataCase> {};

TEST_P(EarlyDataTest, DataAfterTheChipAnsweredSync) {
  EmulatorConfig config;
  config.strictLinkUp = GetParam().strict;
  config.confWhileShy = GetParam().confWhileShy;
  Boot(config);
  HostSends(Le(LeMsg::Sync), 10);
  ASSERT_EQ(Count(LeMsg::SyncResp), 1u);
  HostSends(Le(LeMsg::Conf), 11);
  EXPECT_EQ(Count(LeMsg::ConfResp), GetParam().confWhileShy ? 1u : 0u);
  EXPECT_EQ(line_->Core().State(), EmulatorLinkState::Shy);
  HostSends(BuildFrame(CHANNEL_ACL, {1, 2, 3, 4}, true, 0, 0), 11);
  const bool taken = GetParam().taken;
  EXPECT_EQ(line_->Core().State(), taken ? EmulatorLinkState::Curious : EmulatorLinkState::Shy);
  EXPECT_EQ(AckOnly().size(), taken ? 1u : 0u);
  EXPECT_EQ(OnChannel(CHANNEL_ACL).size(), taken ? 1u : 0u);
  EXPECT_EQ(counters_.ignoredWhileDown.load(), taken ? 0u : 1u);
  if (taken) {
    EXPECT_EQ(AckOnly()[0].ack, 1);
    EXPECT_EQ(AckOnly()[0].time, 11'000u) << "acknowledged as soon as the frame was in";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EarlyDataTest,
                         ::testing::Values(EarlyDataCase{"Default", true, false, false},
                                           EarlyDataCase{"Lenient", false, false, true},
                                           EarlyDataCase{"ConfWhileShy", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmulatorCoreTest, DataBeforeAnySyncIsIgnoredEvenByDefault) {
  Boot();
  HostSends(BuildFrame(CHANNEL_ACL, {1}, true, 0, 0), 5);
  EXPECT_EQ(counters_.ignoredWhileDown.load(), 1u);
  EXPECT_TRUE(AckOnly().empty());
}

TEST_F(EmulatorCoreTest, SlowRebootIgnoresTheHostsSyncForItsLengthThenAnswers) {
  EmulatorConfig config;
  config.slowRebootMs = 100;  // every restart; the call below asks for more
  Boot(config);
  LinkUp(10);
  RunTo(1000);
  line_->Core().Restart(now_, RebootKind::Restart, 700);
  EXPECT_EQ(line_->Core().State(), EmulatorLinkState::Shy);
  const size_t answered = Count(LeMsg::SyncResp);
  HostSends(Le(LeMsg::Sync), 1699);
  EXPECT_EQ(Count(LeMsg::SyncResp), answered);
  EXPECT_EQ(counters_.syncsIgnored.load(), 1u);
  HostSends(Le(LeMsg::Sync), 1700);
  EXPECT_EQ(Count(LeMsg::SyncResp), answered + 1);
  EXPECT_EQ(counters_.restarts.load(), 1u);
}

TEST_F(EmulatorCoreTest, WithheldAcksComeTogetherWhenThePeriodEnds) {
  Boot();
  LinkUp(10);
  RunTo(100);
  line_->Core().WithholdAcks(now_, EmuMs(300));
  HostSends(BuildFrame(CHANNEL_ACL, {7}, true, 0, 0), 150);
  HostSends(BuildFrame(CHANNEL_ACL, {8}, true, 1, 0), 160);
  EXPECT_TRUE(AckOnly().empty());
  const std::vector<Frame> echoes = OnChannel(CHANNEL_ACL);
  ASSERT_EQ(echoes.size(), 2u) << "data is still taken and answered";
  EXPECT_EQ(echoes[0].ack, 0) << "frames carry the ack sent before the period";
  RunTo(399);
  EXPECT_TRUE(AckOnly().empty());
  RunTo(400);
  ASSERT_EQ(AckOnly().size(), 1u);
  EXPECT_EQ(AckOnly()[0].ack, 2);
  EXPECT_EQ(AckOnly()[0].time, 400'000u);
  EXPECT_EQ(counters_.ackPeriods.load(), 1u);
}

TEST_F(EmulatorCoreTest, PacedLineTakesAFrameAtItsLastByteAndWritesAtItsLineTime) {
  EmulatorConfig config;
  config.baud = 100'000;  // 100 us a byte
  Boot(config);
  RunTo(10);
  host_.peer.ClearFrames();
  const Bytes sync = Le(LeMsg::Sync);  // 10 bytes: in at 11 ms
  line_->TakeIn(sync.data(), sync.size(), now_);
  EXPECT_TRUE(host_.peer.Frames().empty()) << "not before its last byte is in";
  RunTo(12);
  EXPECT_EQ(host_.peer.Frames().size(), 1u);
  RunTo(13);
  // SYNC-RESP (10 bytes) leaves at 12 ms, the prompted SYNC behind it at 13 ms.
  const std::vector<Frame> out = host_.peer.Frames();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].IsLe(LeMsg::SyncResp));
  EXPECT_EQ(out[0].time, 12'000u);
  EXPECT_EQ(out[1].time, 13'000u);
}

struct LineFaultCase {
  const char* name;
  std::function<void(FaultLine&)> arm;
  uint64_t aclEchoed, outOfOrder, acksSeen;
};

class LineFaultTest : public EmulatorCoreTest,
                      public ::testing::WithParamInterface<LineFaultCase> {};

TEST_P(LineFaultTest, OneShotFaultHitsTheNextFrameOnly) {
  Boot();
  LinkUp(10);
  GetParam().arm(*line_);
  HostSends(BuildFrame(CHANNEL_ACL, {1}, true, 0, 0), 20);
  HostSends(BuildFrame(CHANNEL_ACL, {2}, true, 1, 0), 21);
  RunTo(30);
  EXPECT_EQ(counters_.aclEchoed.load(), GetParam().aclEchoed);
  EXPECT_EQ(counters_.outOfOrder.load(), GetParam().outOfOrder);
  EXPECT_EQ(AckOnly().size(), GetParam().acksSeen);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LineFaultTest,
    ::testing::Values(
        LineFaultCase{"DuplicateToChip",
                      [](FaultLine& l) { l.DuplicateNext(FaultLine::Way::ToChip); }, 2, 1, 3},
        LineFaultCase{"DropToChip", [](FaultLine& l) { l.DropNext(FaultLine::Way::ToChip); }, 0, 1,
                      1},
        LineFaultCase{"CorruptToChip", [](FaultLine& l) { l.CorruptNext(FaultLine::Way::ToChip); },
                      0, 1, 1},
        LineFaultCase{"DuplicateToHost",
                      [](FaultLine& l) { l.DuplicateNext(FaultLine::Way::ToHost); }, 2, 0, 3},
        LineFaultCase{"DropToHost", [](FaultLine& l) { l.DropNext(FaultLine::Way::ToHost); }, 2, 0,
                      1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmulatorCoreTest, DelayedFrameHoldsTheFramesBehindItInOrder) {
  Boot();
  LinkUp(10);
  host_.peer.ClearFrames();
  line_->DelayNext(FaultLine::Way::ToHost, 40);
  HostSends(BuildFrame(CHANNEL_ACL, {1}, true, 0, 0), 20);  // ack-only held, then the echo
  RunTo(59);
  EXPECT_TRUE(host_.peer.Frames().empty());
  RunTo(60);
  const std::vector<Frame> out = host_.peer.Frames();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].IsAckOnly());
  EXPECT_EQ(out[0].time, 60'000u);
  EXPECT_EQ(out[1].channel, CHANNEL_ACL);
  EXPECT_EQ(counters_.framesDelayed.load(), 1u);
}

// The two seams: an HCI side and a BCCMD handler of the test's own.
class RecordingSide : public HciSide {
 public:
  void OnCommand(const uint8_t* c, size_t n) override { commands.emplace_back(c, c + n); }
  void OnAcl(const uint8_t* a, size_t n) override {
    acl.emplace_back(a, a + n);
    out_->SendAcl({0xAA, 0xBB});
  }
  void OnSco(const uint8_t*, size_t) override {}
  void OnChipRestart(RebootKind kind) override { restarts.push_back(kind); }
  HciOut* Out() { return out_; }
  std::vector<Bytes> commands, acl;
  std::vector<RebootKind> restarts;
};

class RebootingStore : public BccmdHandler {
 public:
  bool OnRequest(const uint8_t* payload, size_t count, BccmdAction* action) override {
    if (count == 0 || payload[0] != 0x42) return false;
    action->reply = Bytes{0x42, 0x01};
    action->reboot = BccmdAction::Reboot::Warm;
    action->baudAfterReboot = 921600;
    return true;
  }
  void OnChipRestart(RebootKind kind) override { restarts.push_back(kind); }
  std::vector<RebootKind> restarts;
};

TEST_F(EmulatorCoreTest, HciSideGetsAcceptedPacketsAndSendsThroughTheLink) {
  RecordingSide side;
  Boot({}, &side);
  LinkUp(10);
  HostSends(BuildFrame(CHANNEL_ACL, {1, 2}, true, 0, 0), 20);
  HostSends(BuildFrame(CHANNEL_ACL, {1, 2}, true, 0, 0), 21);  // a retransmission: not again
  HostSends(BuildFrame(CHANNEL_HCI, {0x03, 0x0C, 0x00}, true, 1, 0), 22);
  ASSERT_EQ(side.acl.size(), 1u);
  EXPECT_EQ(side.acl[0], (Bytes{1, 2}));
  ASSERT_EQ(side.commands.size(), 1u);
  const std::vector<Frame> sent = OnChannel(CHANNEL_ACL);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].reliable);
  EXPECT_EQ(sent[0].payload, (Bytes{0xAA, 0xBB}));
  EXPECT_TRUE(OnChannel(CHANNEL_HCI).empty()) << "the side answers, not the default responder";
}

TEST_F(EmulatorCoreTest, BccmdHandlerAnswersAndRebootsTheChipAtANewRate) {
  RecordingSide side;
  RebootingStore store;
  Boot({}, &side, &store);
  LinkUp(10);
  HostSends(BuildFrame(CHANNEL_VENDOR, {0x42}, true, 0, 0), 100);
  EXPECT_EQ(OnChannel(CHANNEL_VENDOR).size(), 1u) << "the reply goes out before the reboot";
  EXPECT_EQ(line_->Core().State(), EmulatorLinkState::Booting);
  EXPECT_EQ(store.restarts, std::vector<RebootKind>{RebootKind::Warm});
  EXPECT_EQ(side.restarts, std::vector<RebootKind>{RebootKind::Warm});
  const size_t syncs = Count(LeMsg::Sync);
  RunTo(1099);
  EXPECT_EQ(Count(LeMsg::Sync), syncs);
  EXPECT_TRUE(host_.rates.empty());
  RunTo(1101);  // warmBootMs later, plus the SYNC's line time at the new rate
  EXPECT_EQ(Count(LeMsg::Sync), syncs + 1);
  EXPECT_EQ(host_.rates, std::vector<uint32_t>{921600});
  EXPECT_EQ(line_->Baud(), 921600u);
  // Requests the handler leaves alone get today's answers.
  LinkUp(1200);
  HostSends(BuildFrame(CHANNEL_VENDOR, Bytes(10, 0), true, 0, 0), 1210);
  RunTo(1211);
  EXPECT_EQ(OnChannel(CHANNEL_VENDOR).size(), 2u);
}

}  // namespace
}  // namespace bcsp_tools

namespace bcsp_tools {
namespace {

// A host SYNC in Curious: a repeat over a slow line (nothing but handshake heard from the
// host) keeps the numbering; after the host's data it means the host restarted.
class CuriousSyncTest : public EmulatorCoreTest {
 protected:
  void ToCurious() {
    Boot({}, &side_);
    HostSends(Le(LeMsg::Sync), 10);
    HostSends(Le(LeMsg::SyncResp), 11);
    ASSERT_EQ(line_->Core().State(), EmulatorLinkState::Curious);
  }
  uint8_t LastAclSeq() { return OnChannel(CHANNEL_ACL).back().seq; }
  RecordingSide side_;
};

TEST_F(CuriousSyncTest, RepeatedSyncKeepsTheNumberingOfWhatIsInFlight) {
  ToCurious();
  side_.Out()->SendAcl({1});
  EXPECT_EQ(LastAclSeq(), 0);
  HostSends(Le(LeMsg::Sync), 12);  // the host had not heard our SYNC-RESP yet
  EXPECT_EQ(Count(LeMsg::SyncResp), 2u);
  side_.Out()->SendAcl({2});
  EXPECT_EQ(LastAclSeq(), 1) << "numbering kept";
  EXPECT_EQ(line_->Core().State(), EmulatorLinkState::Curious);
}

TEST_F(CuriousSyncTest, SyncAfterTheHostsDataRestartsTheNumbering) {
  ToCurious();
  HostSends(BuildFrame(CHANNEL_ACL, {5}, true, 0, 0), 12);
  ASSERT_EQ(side_.acl.size(), 1u);
  side_.Out()->SendAcl({1});
  EXPECT_EQ(LastAclSeq(), 1) << "behind the side's answer to the host's packet";
  const size_t syncs = Count(LeMsg::Sync);
  HostSends(Le(LeMsg::Sync), 13);  // the host restarted its end
  EXPECT_EQ(line_->Core().State(), EmulatorLinkState::Shy);
  EXPECT_EQ(Count(LeMsg::Sync), syncs + 1) << "a SYNC of ours, so the host can answer it";
  const size_t acl = OnChannel(CHANNEL_ACL).size();
  side_.Out()->SendAcl({2});
  EXPECT_EQ(OnChannel(CHANNEL_ACL).size(), acl) << "nothing of ours while Shy";
  HostSends(Le(LeMsg::SyncResp), 14);
  EXPECT_EQ(line_->Core().State(), EmulatorLinkState::Curious);
  EXPECT_EQ(LastAclSeq(), 0) << "numbering restarted";
  HostSends(BuildFrame(CHANNEL_ACL, {6}, true, 0, 0), 15);
  EXPECT_EQ(side_.acl.size(), 2u) << "the restarted host's seq 0 is taken";
}

}  // namespace
}  // namespace bcsp_tools

namespace bcsp_tools {
namespace {

// Data from a host whose SYNC the chip answered shows the host is up: the chip stops sending
// SYNC (one after data would tell the host it restarted) and sends its own data only then.
TEST_F(EmulatorCoreTest, LenientChipTakesHostDataBeforeItsSyncRespAndEndsItsSyncs) {
  RecordingSide side;
  EmulatorConfig lenient;
  lenient.strictLinkUp = false;
  Boot(lenient, &side);
  HostSends(Le(LeMsg::Sync), 10);  // answered; the host's SYNC-RESP is lost
  side.Out()->SendAcl({9});
  EXPECT_TRUE(OnChannel(CHANNEL_ACL).empty()) << "nothing of ours while we may still SYNC";
  const size_t syncs = Count(LeMsg::Sync);
  HostSends(BuildFrame(CHANNEL_ACL, {1}, true, 0, 0), 20);
  EXPECT_EQ(line_->Core().State(), EmulatorLinkState::Curious);
  EXPECT_EQ(Count(LeMsg::Conf), 1u);
  EXPECT_EQ(OnChannel(CHANNEL_ACL).size(), 2u) << "the queued packet and the side's answer";
  RunTo(2000);
  EXPECT_EQ(Count(LeMsg::Sync), syncs) << "no SYNC after the data";
}

// The same with nothing to answer (an acknowledgement only): what waited goes at once, not
// only behind a later packet of ours.
TEST_F(EmulatorCoreTest, LenientChipTakesHostAckBeforeItsSyncRespAndReleasesItsQueue) {
  RecordingSide side;
  EmulatorConfig lenient;
  lenient.strictLinkUp = false;
  Boot(lenient, &side);
  HostSends(Le(LeMsg::Sync), 10);
  side.Out()->SendAcl({9});
  ASSERT_TRUE(OnChannel(CHANNEL_ACL).empty());
  HostSends(BuildFrame(CHANNEL_ACK, {}, false, 0, 0), 20);
  EXPECT_EQ(line_->Core().State(), EmulatorLinkState::Curious);
  ASSERT_EQ(OnChannel(CHANNEL_ACL).size(), 1u);
  EXPECT_EQ(OnChannel(CHANNEL_ACL)[0].seq, 0);
  EXPECT_EQ(OnChannel(CHANNEL_ACL)[0].time, 20'000u);
}

}  // namespace
}  // namespace bcsp_tools

namespace bcsp_tools {
namespace {

TEST_F(EmulatorCoreTest, FlushLosesWhatAStallHolds) {
  Boot();
  LinkUp(10);
  host_.peer.ClearFrames();
  line_->DelayNext(FaultLine::Way::ToHost, 40);
  HostSends(BuildFrame(CHANNEL_ACL, {1}, true, 0, 0), 20);  // ack and echo held until 60 ms
  line_->Flush(FaultLine::Way::ToHost);
  RunTo(100);
  EXPECT_TRUE(OnChannel(CHANNEL_ACL).empty()) << "the retransmission is due at 270 ms";
  EXPECT_TRUE(AckOnly().empty());
  EXPECT_EQ(counters_.framesDroppedTx.load(), 2u);
}

}  // namespace
}  // namespace bcsp_tools

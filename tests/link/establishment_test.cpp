// Link establishment: SYNC repetition and give-up, the CONF exchange, the state table, peer
// restarts and the detection of a peer that is already up.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "link/link_fixture.h"

namespace linktest {
namespace {

// The header bytes follow the layout that Packet() builds: 0x41 is channel 1 with length 4 in the
// high nibble, and the checksum is ~(0x00 + 0x41 + 0x00) = 0xBE. The four payload bytes follow.
const std::vector<uint8_t> kSyncPacket = {0x00, 0x41, 0x00, 0xBE, 0xDA, 0xDC, 0xED, 0xED};
// The same packet as it goes on the line, between two 0xC0 delimiters. None of its bytes is 0xC0
// or 0xDB, so SLIP escaping leaves them as they are.
const std::vector<uint8_t> kSyncFrame = {0xC0, 0x00, 0x41, 0x00, 0xBE,
                                         0xDA, 0xDC, 0xED, 0xED, 0xC0};
// The shortest payload that counts as a sign of an active peer. The PeerActiveTest cases show the
// limits: a seventh byte is tolerated, while a missing sixth byte or another first byte is not.
const std::vector<uint8_t> kPeerActive = {0x0F, 0x04, 0x00, 0x01, 0x00, 0x00};

// Rebases absolute virtual times to the engine start, so that the tests can compare whole
// schedules to the exact millisecond.
std::vector<uint64_t> Times(const std::vector<Frame>& frames, uint64_t t0) {
  std::vector<uint64_t> times;
  for (const Frame& f : frames)
    times.push_back(f.time - t0);
  return times;
}

// Includes `last` when a step lands on it: Every(0, 300, 11700) gives 40 times, 0 to 11700. The
// step must not be zero, or the loop would not end.
std::vector<uint64_t> Every(uint64_t from, uint64_t step, uint64_t last) {
  std::vector<uint64_t> times;
  for (uint64_t t = from; t <= last; t += step)
    times.push_back(t);
  return times;
}

std::vector<sim::Message> Notices() {
  return sim::Messages();
}

using EstablishmentTest = LinkTest;

// The two limits are separate: the waiter gets its answer after 10 s, while the engine goes on
// sending SYNC until its own limit at 12 s.
TEST_F(EstablishmentTest, SilentPeerGetsSyncEvery300msUntilGiveUpAt12s) {
  EXPECT_FALSE(WaitForLink());
  EXPECT_EQ(Elapsed(), 10000u);
  EXPECT_EQ(linkLayer.linkDown.load(), 1);

  // 10000 ms went by in WaitForLink, so this stops at 11999, the last millisecond before the
  // give-up.
  sim::RunFor(1999);
  EXPECT_EQ(linkLayer.leState, LE_SHY);
  sim::RunFor(1);  // "$LETo" at 12000 ms
  EXPECT_EQ(linkLayer.leState, LE_IDLE);
  EXPECT_EQ(linkLayer.passive, 1);
  sim::RunFor(5000);

  const std::vector<Frame> frames = peer().Frames();
  // A further SYNC would be due at 12000, the same instant as the give-up, so the list also checks
  // that the give-up stops the repetition.
  EXPECT_EQ(Times(frames, t0_), Every(0, 300, 11700));  // none at 12000 or after
  for (const Frame& f : frames)
    EXPECT_EQ(f.bytes, kSyncPacket) << f.Describe();
  // The frames above are the peer's decoded view; the raw write is checked too, so the delimiters
  // are covered.
  ASSERT_FALSE(sim::Writes().empty());
  EXPECT_EQ(sim::Writes().front().bytes, kSyncFrame);
  EXPECT_TRUE(Notices().empty());  // the first establishment reports to the waiter only
}

TEST_F(EstablishmentTest, SyncRespBringsLinkUpBeforeConfIsAnswered) {
  // The peer answers SYNC but not CONF, which holds the handshake in LE_CURIOUS.
  peer().SetAuto({true, false, false});
  EXPECT_TRUE(WaitForLink());
  EXPECT_EQ(Elapsed(), 0u);
  sim::RunUntilIdle();  // the FSM thread goes on after answering the waiter
  EXPECT_EQ(linkLayer.leState, LE_CURIOUS);
  EXPECT_EQ(linkLayer.linkDown.load(), 0);

  // Long enough to show a fourth CONF at 900 ms if the repetition did not stop after three.
  sim::RunFor(2000);
  EXPECT_EQ(Times(LeFrames(LeMsg::Conf), t0_), (std::vector<uint64_t>{0, 300, 600}));
  EXPECT_EQ(Times(LeFrames(LeMsg::Sync), t0_), (std::vector<uint64_t>{0}));
  EXPECT_EQ(linkLayer.leState, LE_CURIOUS);  // data flow, nothing more is asked

  peer().SendLe(LeMsg::ConfResp);
  sim::RunUntilIdle();
  EXPECT_EQ(linkLayer.leState, LE_GARRULOUS);
}

TEST_F(EstablishmentTest, AttemptAfterGiveUpWaitsForPeerSyncThenSyncsAgain) {
  EXPECT_FALSE(WaitForLink());
  sim::RunFor(2000);  // given up at 12000 ms: passive
  ASSERT_EQ(linkLayer.leState, LE_IDLE);
  // Forgets the SYNCs of the first attempt, so the counts below concern the passive attempt only.
  peer().ClearFrames();

  PostFsmEvent(EV_RESTART, nullptr);
  sim::RunFor(900);  // "$ShyTo" runs, but a passive attempt sends no SYNC of its own
  EXPECT_EQ(linkLayer.leState, LE_SHY);
  EXPECT_EQ(peer().FrameCount(), 0u);

  peer().SendLe(LeMsg::Sync);
  sim::RunUntilIdle();
  EXPECT_EQ(linkLayer.passive, 0);
  // 12000 ms up to the give-up plus the 900 ms of silence: the peer's SYNC is answered at once,
  // and it also ends the passive mode.
  EXPECT_EQ(Times(LeFrames(LeMsg::SyncResp), t0_), (std::vector<uint64_t>{12900}));
  sim::RunFor(299);
  EXPECT_TRUE(LeFrames(LeMsg::Sync).empty());
  sim::RunFor(1);
  EXPECT_EQ(Times(LeFrames(LeMsg::Sync), t0_), (std::vector<uint64_t>{13200}));
}

// If a second EV_RESTART began the attempt anew, another SYNC would appear at 100 ms and the later
// ones would shift to 400 and 700.
TEST_F(EstablishmentTest, RestartWhileShyChangesNothing) {
  PostFsmEvent(EV_RESTART, nullptr);
  sim::RunFor(100);
  PostFsmEvent(EV_RESTART, nullptr);
  sim::RunFor(500);
  EXPECT_EQ(Times(LeFrames(LeMsg::Sync), t0_), (std::vector<uint64_t>{0, 300, 600}));
  EXPECT_EQ(linkLayer.leState, LE_SHY);
}

// ----- the state table -----------------------------------------------------------------------

enum class Stimulus { Sync, SyncResp, Conf, ConfResp, SyncWrongLength };

// One row of the state table. An empty `sent` means that the stimulus must cause no frame of any
// kind.
struct TableCase {
  const char* name;
  LeState from;
  Stimulus stimulus;
  std::vector<LeMsg> sent;  // link-establishment messages written in answer, at once
  LeState to;
};
// GoogleTest finds this overload by argument type and prints the row's name in its messages
// instead of a dump of the struct.
void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.name;
}

class StateTableTest : public LinkTest, public ::testing::WithParamInterface<TableCase> {
 protected:
  // Walks the handshake up to `state` with a peer that answers only when told to.
  void Reach(LeState state) {
    // InitLinkLayer in SetUp already leaves the engine in LE_IDLE.
    if (state == LE_IDLE) return;
    PostFsmEvent(EV_RESTART, nullptr);
    sim::RunUntilIdle();
    // Both later states pass through LE_CURIOUS, so both need the SYNC-RESP; only LE_GARRULOUS
    // needs the CONF-RESP as well.
    if (state != LE_SHY) peer().SendLe(LeMsg::SyncResp);
    sim::RunUntilIdle();
    if (state == LE_GARRULOUS) peer().SendLe(LeMsg::ConfResp);
    sim::RunUntilIdle();
    ASSERT_EQ(linkLayer.leState, state);
    // Drops the SYNC and CONF written on the way, which the test would otherwise count as answers.
    peer().ClearFrames();
  }

  void Apply(Stimulus s) {
    switch (s) {
      case Stimulus::Sync:
        return peer().SendLe(LeMsg::Sync);
      case Stimulus::SyncResp:
        return peer().SendLe(LeMsg::SyncResp);
      case Stimulus::Conf:
        return peer().SendLe(LeMsg::Conf);
      case Stimulus::ConfResp:
        return peer().SendLe(LeMsg::ConfResp);
      case Stimulus::SyncWrongLength: {
        // Starts with a valid SYNC payload and is one byte too long, so only a check of the length
        // can reject it.
        std::vector<uint8_t> payload = testkit::LePayload(LeMsg::Sync);
        payload.push_back(0);
        return peer().Send(CHANNEL_LE, payload, false, 0, 0);
      }
    }
  }
};

// Virtual time stands still in RunUntilIdle, so what is seen here is the direct answer to the
// stimulus, without any timer repetition.
TEST_P(StateTableTest, AnswersAndMoves) {
  const TableCase& c = GetParam();
  Reach(c.from);
  Apply(c.stimulus);
  sim::RunUntilIdle();

  std::vector<LeMsg> sent;
  for (const Frame& f : peer().Frames()) {
    // A frame that matches none of the four messages adds nothing to `sent`; the comparison with
    // FrameCount() below catches it.
    for (LeMsg m : {LeMsg::Sync, LeMsg::SyncResp, LeMsg::Conf, LeMsg::ConfResp}) {
      if (f.IsLe(m)) sent.push_back(m);
    }
    EXPECT_EQ(f.time, sim::Now()) << f.Describe();
  }
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(linkLayer.leState, c.to);
  EXPECT_EQ(peer().FrameCount(), c.sent.size());  // nothing but those
}

// SYNC is the message whose meaning depends most on the state: ignored in LE_IDLE, answered in
// LE_SHY and LE_CURIOUS, and in LE_GARRULOUS taken as a peer restart, which moves the link to
// LE_SHY without a SYNC-RESP.
INSTANTIATE_TEST_SUITE_P(
    Link, StateTableTest,
    ::testing::Values(
        TableCase{"IdleSync", LE_IDLE, Stimulus::Sync, {}, LE_IDLE},
        TableCase{"IdleSyncResp", LE_IDLE, Stimulus::SyncResp, {}, LE_IDLE},
        TableCase{"IdleConf", LE_IDLE, Stimulus::Conf, {}, LE_IDLE},
        TableCase{"IdleConfResp", LE_IDLE, Stimulus::ConfResp, {}, LE_IDLE},
        TableCase{"ShySync", LE_SHY, Stimulus::Sync, {LeMsg::SyncResp}, LE_SHY},
        TableCase{"ShySyncResp", LE_SHY, Stimulus::SyncResp, {LeMsg::Conf}, LE_CURIOUS},
        TableCase{"ShyConf", LE_SHY, Stimulus::Conf, {}, LE_SHY},
        TableCase{"ShyConfResp", LE_SHY, Stimulus::ConfResp, {}, LE_SHY},
        TableCase{"ShySyncWrongLength", LE_SHY, Stimulus::SyncWrongLength, {}, LE_SHY},
        TableCase{"CuriousSync", LE_CURIOUS, Stimulus::Sync, {LeMsg::SyncResp}, LE_CURIOUS},
        TableCase{"CuriousSyncResp", LE_CURIOUS, Stimulus::SyncResp, {}, LE_CURIOUS},
        TableCase{"CuriousConf", LE_CURIOUS, Stimulus::Conf, {LeMsg::ConfResp}, LE_CURIOUS},
        TableCase{"CuriousConfResp", LE_CURIOUS, Stimulus::ConfResp, {}, LE_GARRULOUS},
        TableCase{"GarrulousSync", LE_GARRULOUS, Stimulus::Sync, {}, LE_SHY},
        TableCase{"GarrulousSyncResp", LE_GARRULOUS, Stimulus::SyncResp, {}, LE_GARRULOUS},
        TableCase{"GarrulousConf", LE_GARRULOUS, Stimulus::Conf, {LeMsg::ConfResp}, LE_GARRULOUS},
        TableCase{"GarrulousConfResp", LE_GARRULOUS, Stimulus::ConfResp, {}, LE_GARRULOUS},
        TableCase{
            "GarrulousSyncWrongLength", LE_GARRULOUS, Stimulus::SyncWrongLength, {}, LE_GARRULOUS}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

// ----- peer restart --------------------------------------------------------------------------

class PeerRestartTest : public LinkTest {
 protected:
  // Two packets outstanding and one pending. The third packet and two SYNCs are posted while
  // the FSM thread is still writing the second packet, so all three are queued before any of
  // them is handled.
  void RestartWithWorkPending() {
    BringLinkUp();
    // The hook runs inside the FSM thread's write, so that thread cannot handle the three posts
    // until the write returns. Seq 1 is the second packet, as numbering starts at 0 after the link
    // comes up.
    peer().SetFrameHook([this](const Frame& f) {
      if (f.channel == CHANNEL_HCI && f.seq == 1) {
        PostReliable({0x03});
        peer().SendLe(LeMsg::Sync);
        peer().SendLe(LeMsg::Sync);
      }
    });
    // Taken before the posts, yet equal to the time of the reset, because RunUntilIdle does not
    // advance the clock.
    resetAt_ = Elapsed();
    PostReliable({0x01});
    PostReliable({0x02});
    sim::RunUntilIdle();
    peer().SetFrameHook(nullptr);
  }
  uint64_t resetAt_ = 0;
};

TEST_F(PeerRestartTest, SyncInGarrulousResetsOnceAndDropsEverything) {
  RestartWithWorkPending();
  EXPECT_EQ(linkLayer.leState, LE_SHY);
  EXPECT_EQ(linkLayer.linkDown.load(), 1);
  EXPECT_EQ(ListCount(linkLayer.unackedList), 0);
  EXPECT_EQ(ListCount(linkLayer.pendingQueue), 0);
  EXPECT_EQ(linkLayer.windowCredit, 2);
  EXPECT_EQ(linkLayer.txSeq, 0);
  EXPECT_EQ(linkLayer.txAck, 0);
  EXPECT_TRUE(LeFrames(LeMsg::SyncResp).empty());  // the second SYNC found LE_SHY

  // One link-lost event, then one broadcast.
  const std::vector<Delivered> d = Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].bytes.size(), 18u);
  // No broadcast had been made when the event reached the host, which proves the order of the two.
  EXPECT_EQ(d[0].messages, 0u);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].lParam, BCSP_LINK_NOTICE_LPARAM_LOST);

  // The reset itself sends no SYNC; the first one follows a full 300 ms interval later.
  sim::RunFor(299);
  EXPECT_TRUE(LeFrames(LeMsg::Sync).empty());
  sim::RunFor(1);
  EXPECT_EQ(Times(LeFrames(LeMsg::Sync), t0_), (std::vector<uint64_t>{resetAt_ + 300}));
  EXPECT_EQ(peer().DataFrames().size(), 2u);  // the pending packet never went out
}

TEST_F(PeerRestartTest, ReestablishedLinkIsReportedRestored) {
  RestartWithWorkPending();
  // BringLinkUp switched the automatic answers off. From here the first SYNC after the reset is
  // answered, hence the notice at resetAt_ + 300.
  peer().SetAuto({true, true, false});
  sim::RunFor(1000);
  EXPECT_EQ(linkLayer.leState, LE_GARRULOUS);
  const std::vector<sim::Message> notices = Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].time - t0_, resetAt_ + 300);
  EXPECT_EQ(notices[1].target, PLAT_BROADCAST_ALL);
  EXPECT_EQ(notices[1].message, BCSP_WM_LINK_NOTICE);
  EXPECT_EQ(notices[1].wParam, BCSP_LINK_NOTICE_WPARAM);
  EXPECT_EQ(notices[1].lParam, BCSP_LINK_NOTICE_LPARAM_RESTORED);
  EXPECT_EQ(Deliveries().size(), 1u);  // restored has no in-band event
}

TEST_F(PeerRestartTest, GiveUpAfterResetIsReportedFailed) {
  RestartWithWorkPending();
  // The 12 s limit counts anew from the reset. Unlike the first establishment, which reports to
  // its waiter only, this give-up is broadcast.
  sim::RunFor(11999);
  EXPECT_EQ(Notices().size(), 1u);
  sim::RunFor(1);
  const std::vector<sim::Message> notices = Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].time - t0_, resetAt_ + 12000);
  EXPECT_EQ(notices[1].lParam, BCSP_LINK_NOTICE_LPARAM_FAILED);
  EXPECT_EQ(linkLayer.leState, LE_IDLE);
}

TEST_F(PeerRestartTest, LaterWaitForLinkReturnsAtLinkUp) {
  RestartWithWorkPending();
  // Counts the link-lost notice of the reset, so that just one more is expected below.
  const size_t noticesBefore = Notices().size();
  peer().SetAuto({true, true, false});
  const uint64_t before = Elapsed();
  EXPECT_TRUE(WaitForLink());
  // Answered at the SYNC-RESP to the first SYNC after the reset, not after 10 s.
  EXPECT_EQ(Elapsed() - t0_, resetAt_ + 300);
  EXPECT_LT(Elapsed() - before, 10000u);
  // The host still hears of it as a restored link.
  const std::vector<sim::Message> notices = Notices();
  ASSERT_EQ(notices.size(), noticesBefore + 1);
  EXPECT_EQ(notices.back().lParam, BCSP_LINK_NOTICE_LPARAM_RESTORED);
}

// ----- peer-active detection -----------------------------------------------------------------

struct PeerActiveCase {
  const char* name;
  uint8_t seq;
  std::vector<uint8_t> payload;
  bool answered;
  // The expected acknowledgement, (seq + 1) modulo 8: seq 7 gives 0 and seq 2 gives 3. It is not
  // looked at when `answered` is false.
  uint8_t ack;
};
void PrintTo(const PeerActiveCase& c, std::ostream* os) {
  *os << c.name;
}

class PeerActiveTest : public LinkTest, public ::testing::WithParamInterface<PeerActiveCase> {};

TEST_P(PeerActiveTest, WhileLinkDown) {
  const PeerActiveCase& c = GetParam();
  // Starts establishment without a waiter; the unanswered SYNC leaves the link in LE_SHY, and its
  // frame is forgotten below.
  PostFsmEvent(EV_RESTART, nullptr);
  sim::RunUntilIdle();
  peer().ClearFrames();
  peer().Send(CHANNEL_HCI, c.payload, true, c.seq, 5);
  sim::RunUntilIdle();

  const std::vector<Frame> acks = AckFrames();
  EXPECT_EQ(peer().FrameCount(), acks.size());
  EXPECT_TRUE(Deliveries().empty());  // never delivered while the link is down
  if (c.answered) {
    ASSERT_EQ(acks.size(), 1u);
    // For ack 3 the first byte is 3 << 3 = 0x18, with the reliable bit and seq both 0, so the
    // whole packet is 18 00 00 E7.
    EXPECT_EQ(acks[0].bytes, Packet(static_cast<uint8_t>(c.ack << 3), CHANNEL_ACK, {}));
    EXPECT_EQ(linkLayer.txAck, c.ack);
    EXPECT_EQ(linkLayer.peerActive, 1);
  } else {
    EXPECT_TRUE(acks.empty());
    EXPECT_EQ(linkLayer.peerActive, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Link, PeerActiveTest,
    ::testing::Values(
        PeerActiveCase{"Seq7GivesAck0", 7, kPeerActive, true, 0},
        PeerActiveCase{"Seq2GivesAck3", 2, {0x0F, 0x04, 0x00, 0x01, 0x00, 0x00, 0x99}, true, 3},
        PeerActiveCase{"OtherEventIgnored", 7, {0x0E, 0x04, 0x00, 0x01, 0x00, 0x00}, false, 0},
        PeerActiveCase{"ShortPayloadIgnored", 7, {0x0F, 0x04, 0x00, 0x01, 0x00}, false, 0}),
    [](const ::testing::TestParamInfo<PeerActiveCase>& info) {
      return std::string(info.param.name);
    });

// The table has LE_CURIOUS answer a SYNC and stay. Once the peer was seen active, the same SYNC
// counts as its restart and resets the link instead.
TEST_F(EstablishmentTest, SyncInCuriousAfterPeerActiveResetsLink) {
  PostFsmEvent(EV_RESTART, nullptr);
  sim::RunUntilIdle();
  // Must come before the SYNC-RESP: the detection works while the link is down, and the SYNC-RESP
  // brings it up.
  peer().Send(CHANNEL_HCI, kPeerActive, true, 7, 0);
  peer().SendLe(LeMsg::SyncResp);
  sim::RunUntilIdle();
  ASSERT_EQ(linkLayer.leState, LE_CURIOUS);
  peer().ClearFrames();

  peer().SendLe(LeMsg::Sync);
  sim::RunUntilIdle();
  EXPECT_EQ(linkLayer.leState, LE_SHY);
  EXPECT_TRUE(LeFrames(LeMsg::SyncResp).empty());
  EXPECT_EQ(linkLayer.peerActive, 0);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].lParam, BCSP_LINK_NOTICE_LPARAM_LOST);
}

// No attempt was started here, so the peer's messages must neither be answered nor start one. The
// 1000 ms would also reveal a SYNC sent later by a timer.
TEST_F(EstablishmentTest, RxLeInIdleSendsNothing) {
  peer().SendLe(LeMsg::Sync);
  peer().SendLe(LeMsg::SyncResp);
  sim::RunFor(1000);
  EXPECT_EQ(peer().FrameCount(), 0u);
  EXPECT_EQ(linkLayer.leState, LE_IDLE);
}

}  // namespace
}  // namespace linktest

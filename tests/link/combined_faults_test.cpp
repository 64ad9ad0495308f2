// Faults in combination: a peer restart while the host streams, a re-synchronisation slower
// than one retransmission period, and a peer restart while this end is still curious.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "link/link_fixture.h"

namespace linktest {
namespace {

// A controller scripted on the peer's frame hook: it acknowledges reliable frames in order,
// answers CONF, and can restart: its numbering starts again at 0, it sends SYNC once and
// then stays deaf to this end's SYNC messages for a while before answering one. Frames that
// reach it while its end is down are lost.
class RestartingController {
 public:
  explicit RestartingController(testkit::WirePeer& peer) : peer_(peer) {
    peer_.SetFrameHook([this](const Frame& f) { OnFrame(f); });
  }
  ~RestartingController() { peer_.SetFrameHook(nullptr); }

  void Restart(uint64_t deafMs) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      up_ = false;
      expected_ = 0;
      nextSeq_ = 0;
      deafUntil_ = sim::Now() + deafMs;
    }
    peer_.SendLe(LeMsg::Sync);
  }

  // A controller that never answers CONF leaves this end in LE_CURIOUS.
  void AnswerConf(bool answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerConf_ = answer;
  }

  // A reliable packet of its own, numbered by its own count, acknowledging what it has.
  void SendData(const std::vector<uint8_t>& payload) {
    uint8_t seq;
    uint8_t ack;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seq = nextSeq_;
      nextSeq_ = static_cast<uint8_t>((nextSeq_ + 1) & 7);
      ack = expected_;
    }
    peer_.Send(CHANNEL_HCI, payload, true, seq, ack);
  }

  // Payloads accepted in order, each once.
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void OnFrame(const Frame& f) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (f.IsLe(LeMsg::Sync)) {
      if (f.time < deafUntil_) return;
      up_ = true;
      lock.unlock();
      peer_.SendLe(LeMsg::SyncResp);
    } else if (f.IsLe(LeMsg::Conf)) {
      if (!answerConf_) return;
      lock.unlock();
      peer_.SendLe(LeMsg::ConfResp);
    } else if (f.reliable && up_) {
      if (f.seq == expected_) {
        received_.push_back(f.payload);
        expected_ = static_cast<uint8_t>((expected_ + 1) & 7);
      }
      const uint8_t ack = expected_;
      lock.unlock();
      peer_.SendAckOnly(ack);
    }
  }

  testkit::WirePeer& peer_;
  std::mutex mutex_;
  bool up_ = true;
  uint8_t expected_ = 0;
  uint8_t nextSeq_ = 0;
  bool answerConf_ = true;
  uint64_t deafUntil_ = 0;
  std::vector<std::vector<uint8_t>> received_;
};

// What the host does when it hears that the link was lost; runs on the FSM thread.
std::mutex onLostMutex;
std::function<void()> onLinkLost;

bool IsLinkLostEvent(const PacketBuffer* packet) {
  return packet->length >= 3 && PacketData(packet)[0] == 0x04 && PacketData(packet)[1] == 0xFF;
}

int32_t HostRcvData(uintptr_t port, PacketBuffer* packet) {
  if (IsLinkLostEvent(packet)) {
    std::lock_guard<std::mutex> lock(onLostMutex);
    if (onLinkLost) onLinkLost();
  }
  return CaptureRcvData(port, packet);
}

class CombinedFaultTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    AddRcvData.store(HostRcvData);
    BringLinkUp();
    controller_ = std::make_unique<RestartingController>(peer());
  }
  void TearDown() override {
    controller_.reset();
    {
      std::lock_guard<std::mutex> lock(onLostMutex);
      onLinkLost = nullptr;
    }
    LinkTest::TearDown();
  }
  // The data frames carrying `payload`.
  std::vector<Frame> Writes(const std::vector<uint8_t>& payload) const {
    return sim_->peer().FramesMatching(
        [&payload](const Frame& f) { return f.channel == CHANNEL_HCI && f.payload == payload; });
  }
  std::unique_ptr<RestartingController> controller_;
};

struct SlowResyncCase {
  const char* name;
  uint64_t deafMs;  // the restarted controller ignores SYNC for this long
  uint64_t upAt;    // the SYNC it answers, after the reset
};
void PrintTo(const SlowResyncCase& c, std::ostream* os) {
  *os << c.name;
}

class SlowResyncTest : public CombinedFaultTest,
                       public ::testing::WithParamInterface<SlowResyncCase> {};

// The host streams while the controller restarts. A send that passed the link check just
// before the reset is handled after it (the link-lost callback is where this test can post it
// at that moment): it waits, unnumbered, until the link is up again, then goes out first with
// seq 0, and every later packet follows in order, however long the re-synchronisation took.
TEST_P(SlowResyncTest, PacketHandledAfterResetGoesOutOnceTheLinkIsUp) {
  const SlowResyncCase& c = GetParam();
  PostReliable({0x01});
  PostReliable({0x02});
  sim::RunUntilIdle();
  ASSERT_EQ(controller_->Received(), (std::vector<std::vector<uint8_t>>{{0x01}, {0x02}}));

  {
    std::lock_guard<std::mutex> lock(onLostMutex);
    onLinkLost = [] { PostReliable({0x03}); };
  }
  const uint64_t resetAt = Elapsed();
  controller_->Restart(c.deafMs);
  sim::RunUntilIdle();
  ASSERT_EQ(linkLayer.leState, LE_SHY);

  sim::RunFor(c.upAt - 1);
  EXPECT_TRUE(Writes({0x03}).empty());  // nothing numbered is written while the link is down
  sim::RunFor(1);
  EXPECT_EQ(linkLayer.linkDown.load(), 0);
  for (uint8_t i = 4; i <= 7; ++i)
    PostReliable({i});
  sim::RunFor(30000);

  EXPECT_EQ(controller_->Received(), (std::vector<std::vector<uint8_t>>{
                                         {0x01}, {0x02}, {0x03}, {0x04}, {0x05}, {0x06}, {0x07}}));
  const std::vector<Frame> third = Writes({0x03});
  ASSERT_EQ(third.size(), 1u);  // written once, never retransmitted
  EXPECT_EQ(At(third[0]) - resetAt, c.upAt);
  EXPECT_EQ(third[0].seq, 0);
  EXPECT_EQ(ListCount(linkLayer.unackedList), 0);
  EXPECT_EQ(linkLayer.pendingQueue->head, nullptr);
  EXPECT_EQ(linkLayer.windowCredit, 2);
  const std::vector<sim::Message> notices = sim::Messages();
  ASSERT_EQ(notices.size(), 2u);  // lost, restored; no second reset
  EXPECT_EQ(notices[0].lParam, BCSP_LINK_NOTICE_LPARAM_LOST);
  EXPECT_EQ(notices[1].lParam, BCSP_LINK_NOTICE_LPARAM_RESTORED);
  EXPECT_EQ(notices[1].time - t0_, resetAt + c.upAt);
}

INSTANTIATE_TEST_SUITE_P(
    Link, SlowResyncTest,
    ::testing::Values(
        // Back at the first SYNC after the reset, within one retransmission period.
        SlowResyncCase{"FirstSync", 0, 300},
        // Longer than one retransmission period: "$WAckT" would have expired while down.
        SlowResyncCase{"SlowerThanOneRetransmission", 700, 900},
        // Several periods.
        SlowResyncCase{"SlowerThanFourRetransmissions", 2000, 2100}),
    [](const ::testing::TestParamInfo<SlowResyncCase>& info) {
      return std::string(info.param.name);
    });

// CONF-RESP never arrives, so the link carries data in LE_CURIOUS; then the controller
// restarts. Once data has flowed, a SYNC can only come from a peer that lost its state, so
// the link is reset at once rather than answered with SYNC-RESP (which would keep the stale
// numbering: the restarted peer's packets rejected as out of order, ours never acknowledged).
TEST_F(CombinedFaultTest, PeerRestartWhileCuriousAfterDataResetsTheLink) {
  ShutdownLinkLayer();
  InitLinkLayer();
  controller_->AnswerConf(false);
  ASSERT_TRUE(WaitForLink());
  sim::RunFor(1000);  // CONF three times, unanswered
  ASSERT_EQ(linkLayer.leState, LE_CURIOUS);

  PostReliable({0x01});
  controller_->SendData({0x0E, 0x01});
  sim::RunUntilIdle();
  ASSERT_EQ(controller_->Received(), (std::vector<std::vector<uint8_t>>{{0x01}}));
  ASSERT_EQ(Deliveries().size(), 1u);
  peer().ClearFrames();

  const uint64_t restartAt = Elapsed();
  controller_->Restart(0);
  sim::RunUntilIdle();
  EXPECT_EQ(linkLayer.leState, LE_SHY);
  EXPECT_TRUE(LeFrames(LeMsg::SyncResp).empty());
  ASSERT_EQ(sim::Messages().size(), 1u);
  EXPECT_EQ(sim::Messages()[0].lParam, BCSP_LINK_NOTICE_LPARAM_LOST);
  EXPECT_EQ(sim::Messages()[0].time - t0_, restartAt);

  sim::RunFor(299);
  EXPECT_TRUE(LeFrames(LeMsg::Sync).empty());
  sim::RunFor(1);  // the first SYNC after the reset, answered: up again, numbering from 0
  ASSERT_EQ(LeFrames(LeMsg::Sync).size(), 1u);
  EXPECT_EQ(At(LeFrames(LeMsg::Sync)[0]) - restartAt, 300u);
  EXPECT_EQ(linkLayer.linkDown.load(), 0);
  EXPECT_EQ(linkLayer.txSeq, 0);
  EXPECT_EQ(linkLayer.txAck, 0);

  PostReliable({0x02});
  controller_->SendData({0x0E, 0x02});
  sim::RunFor(1000);
  EXPECT_EQ(controller_->Received(), (std::vector<std::vector<uint8_t>>{{0x01}, {0x02}}));
  const std::vector<Delivered> d = Deliveries();
  ASSERT_EQ(d.size(), 3u);  // the first packet, the link-lost event, the packet after restart
  EXPECT_EQ(d[2].bytes, (std::vector<uint8_t>{0x04, 0x0E, 0x02}));
  EXPECT_EQ(ListCount(linkLayer.unackedList), 0);
}

// Before any data, a SYNC in LE_CURIOUS may be a peer that has not heard this end's SYNC-RESP
// yet; the numbering is still fresh on both ends, so it is answered and nothing is reset.
TEST_F(CombinedFaultTest, SyncWhileCuriousBeforeDataIsAnswered) {
  ShutdownLinkLayer();
  InitLinkLayer();
  controller_->AnswerConf(false);
  ASSERT_TRUE(WaitForLink());
  sim::RunUntilIdle();
  controller_.reset();   // silent from here on
  PostReliable({0x01});  // written, not acknowledged: no proof that the peer is past SYNC
  sim::RunUntilIdle();
  peer().ClearFrames();
  peer().SendLe(LeMsg::Sync);
  sim::RunUntilIdle();
  EXPECT_EQ(linkLayer.leState, LE_CURIOUS);
  EXPECT_EQ(LeFrames(LeMsg::SyncResp).size(), 1u);
  EXPECT_TRUE(sim::Messages().empty());
}

using StaleExpiryTest = LinkTest;

// "$WAckT" posts its expiry just after the SYNC of a restarted peer was handled, so the expiry
// waits behind the reset. The reset withdraws it: handled afterwards it would arm "$WAckT"
// once more, and that arming would retransmit the first packet after the re-synchronisation
// early, 200 ms after its write instead of 500 ms.
TEST_F(StaleExpiryTest, AckTimeoutQueuedBehindAResetIsWithdrawn) {
  BringLinkUp();
  bool posted = false;
  peer().SetFrameHook([this, &posted](const Frame& f) {
    if (f.channel == CHANNEL_HCI && f.seq == 0 && f.payload == std::vector<uint8_t>{0x01}) {
      peer().SendLe(LeMsg::Sync);
      peer().Send(CHANNEL_HCI, {0x0E, 0x01}, true, 0, 0);
    } else if (f.IsAckOnly() && !posted) {
      posted = true;  // SYNC handled (EV_RESTART queued), then this: the expiry comes now
      PostFsmEvent(EV_ACK_TIMEOUT, nullptr);
    }
  });
  const uint64_t resetAt = Elapsed();
  PostReliable({0x01});
  sim::RunUntilIdle();
  peer().SetFrameHook(nullptr);
  ASSERT_TRUE(posted);
  ASSERT_EQ(linkLayer.leState, LE_SHY);

  peer().SetAuto({true, true, false});
  sim::RunFor(300);
  ASSERT_EQ(linkLayer.linkDown.load(), 0);
  PostReliable({0x02});
  sim::RunFor(1000);
  std::vector<uint64_t> writes;
  for (const Frame& f : peer().DataFrames()) {
    if (f.payload == std::vector<uint8_t>{0x02}) writes.push_back(At(f) - resetAt);
  }
  EXPECT_EQ(writes, (std::vector<uint64_t>{300, 800, 1300}));
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// A SYNC while this end is curious (CONF never answered), after what the peer did first. Once
// data has been exchanged (accepted from the peer, or ours acknowledged) the SYNC resets the
// link: a restarted peer numbers from 0 again, and answering it would strand the link. A
// peer that sends data or acks while still sending SYNC (breaking the SHY rule) shows the
// host exactly the same frames, so it is reset too, and its repeat of seq 0 after the new
// link-up counts as new: the limit README.md names. Before any exchange the SYNC is answered.
struct CuriousSyncCase {
  const char* name;
  std::function<void(testkit::WirePeer&)> script;
  size_t lost;       // link-lost notices
  size_t syncResps;  // SYNC-RESP frames this end sent
  size_t delivered;  // the peer's packet 0E 01 delivered to the host
};
void PrintTo(const CuriousSyncCase& c, std::ostream* os) {
  *os << c.name;
}

class CuriousSyncTest : public LinkTest, public ::testing::WithParamInterface<CuriousSyncCase> {};

TEST_P(CuriousSyncTest, SyncIsAnsweredOnlyBeforeAnyExchange) {
  const CuriousSyncCase& c = GetParam();
  peer().SetAuto({true, false, false});
  ASSERT_TRUE(WaitForLink());
  sim::RunFor(1000);  // CONF three times, unanswered
  ASSERT_EQ(linkLayer.leState, LE_CURIOUS);
  peer().ClearFrames();
  c.script(peer());
  sim::RunFor(1000);

  size_t lost = 0;
  for (const sim::Message& m : sim::Messages())
    lost += m.lParam == BCSP_LINK_NOTICE_LPARAM_LOST;
  EXPECT_EQ(lost, c.lost);
  EXPECT_EQ(LeFrames(LeMsg::SyncResp).size(), c.syncResps);
  size_t delivered = 0;
  for (const Delivered& d : Deliveries())
    delivered += d.bytes == std::vector<uint8_t>{0x04, 0x0E, 0x01};
  EXPECT_EQ(delivered, c.delivered);
}

void PeerData(testkit::WirePeer& peer, uint8_t seq) {
  peer.Send(CHANNEL_HCI, {0x0E, 0x01}, true, seq, 0);
  sim::RunUntilIdle();
}
void PeerSync(testkit::WirePeer& peer) {
  peer.SendLe(LeMsg::Sync);
  sim::RunUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Link, CuriousSyncTest,
    ::testing::Values(CuriousSyncCase{"SyncBeforeAnyData",
                                      [](testkit::WirePeer& p) { PeerSync(p); }, 0, 1, 0},
                      CuriousSyncCase{"OurPacketUnacknowledgedThenSync",
                                      [](testkit::WirePeer& p) {
                                        PostReliable({0x01});
                                        sim::RunUntilIdle();
                                        PeerSync(p);
                                      },
                                      0, 1, 0},
                      CuriousSyncCase{"PeerPacketOutOfOrderThenSync",
                                      [](testkit::WirePeer& p) {
                                        PeerData(p, 3);  // not the seq expected: not accepted
                                        PeerSync(p);
                                      },
                                      0, 1, 0},
                      CuriousSyncCase{"PeerAcksOurPacketThenSyncs",
                                      [](testkit::WirePeer& p) {
                                        PostReliable({0x01});
                                        sim::RunUntilIdle();
                                        p.SendAckOnly(1);
                                        sim::RunUntilIdle();
                                        PeerSync(p);
                                      },
                                      1, 0, 0},
                      // Seq 0, SYNC, SYNC, 400 ms, seq 0 again: a restarted peer's new packet or a
                      // SHY breaker's repeat; taken as new.
                      CuriousSyncCase{"PeerDataTwoSyncsThenSeq0Again",
                                      [](testkit::WirePeer& p) {
                                        PeerData(p, 0);
                                        PeerSync(p);
                                        PeerSync(p);       // in LE_SHY now: answered
                                        sim::RunFor(400);  // our SYNC at 300 ms answered: up again
                                        PeerData(p, 0);
                                      },
                                      1, 1, 2}),
    [](const ::testing::TestParamInfo<CuriousSyncCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace linktest

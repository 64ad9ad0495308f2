// Reliable and unreliable transfer: the window, acknowledgements, sequence checks,
// retransmission and the reset at the retransmission limit.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "link/link_fixture.h"
#include "support/soft_timer.h"

namespace linktest {
namespace {

uint8_t Byte0(bool reliable, uint8_t ack, uint8_t seq) {
  return static_cast<uint8_t>((reliable ? 0x80 : 0) | ack << 3 | seq);
}

class TransferTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    BringLinkUp();
    up_ = Elapsed();
  }
  // Frames on the HCI channel (the data the tests post).
  std::vector<Frame> Hci() const {
    return sim_->peer().FramesMatching([](const Frame& f) { return f.channel == CHANNEL_HCI; });
  }
  uint64_t up_ = 0;
};

TEST_F(TransferTest, WindowOfTwoThenThirdGoesOutOnAck) {
  PostReliable({0x03, 0x0C, 0x00});
  PostReliable({0x01, 0x10, 0x00});
  PostReliable({0x05, 0x10, 0x00});
  sim::RunUntilIdle();

  std::vector<Frame> data = Hci();
  ASSERT_EQ(data.size(), 2u);
  // Reliable, ack 0, seq 0; channel 5, length 3; checksum ~(0x80 + 0x35).
  EXPECT_EQ(data[0].bytes, (std::vector<uint8_t>{0x80, 0x35, 0x00, 0x4A, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(data[1].bytes, Packet(Byte0(true, 0, 1), CHANNEL_HCI, {0x01, 0x10, 0x00}));
  EXPECT_EQ(linkLayer.windowCredit, 0);
  EXPECT_EQ(ListCount(linkLayer.pendingQueue), 1);

  sim::RunFor(100);
  peer().SendAckOnly(1);
  sim::RunUntilIdle();
  data = Hci();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[2].bytes, Packet(Byte0(true, 0, 2), CHANNEL_HCI, {0x05, 0x10, 0x00}));
  EXPECT_EQ(At(data[2]), up_ + 100);
  EXPECT_EQ(ListCount(linkLayer.unackedList), 2);
  EXPECT_EQ(ListCount(linkLayer.pendingQueue), 0);
}

struct AckCase {
  const char* name;
  uint8_t ack;
  int16_t left;                  // packets still unacknowledged
  uint8_t credit;                // window credit afterwards
  std::vector<uint64_t> resent;  // retransmission times (after the ack at +200), seqs below
  std::vector<uint8_t> resentSeqs;
};
void PrintTo(const AckCase& c, std::ostream* os) {
  *os << c.name;
}

class AckTest : public TransferTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckTest, ReleasesCumulativelyAndRestartsTimer) {
  const AckCase& c = GetParam();
  PostReliable({0xA0});
  PostReliable({0xA1});
  sim::RunFor(200);
  peer().SendAckOnly(c.ack);
  sim::RunFor(600);  // up to +800

  EXPECT_EQ(ListCount(linkLayer.unackedList), c.left);
  EXPECT_EQ(linkLayer.windowCredit, c.credit);
  std::vector<uint64_t> times;
  std::vector<uint8_t> seqs;
  const std::vector<Frame> data = Hci();
  for (size_t i = 2; i < data.size(); ++i) {
    times.push_back(At(data[i]) - up_);
    seqs.push_back(data[i].seq);
  }
  EXPECT_EQ(times, c.resent);
  EXPECT_EQ(seqs, c.resentSeqs);
}

INSTANTIATE_TEST_SUITE_P(
    Link, AckTest,
    ::testing::Values(
        // Both released: "$WAckT" stopped, nothing is written again.
        AckCase{"Ack2ReleasesBoth", 2, 0, 2, {}, {}},
        // The first released: "$WAckT" restarted from the ack, only seq 1 goes again.
        AckCase{"Ack1ReleasesFirst", 1, 1, 1, {700}, {1}},
        // Names nothing outstanding: the timer from the first write keeps running.
        AckCase{"Ack0ReleasesNothing", 0, 2, 0, {500, 500}, {0, 1}}),
    [](const ::testing::TestParamInfo<AckCase>& info) { return std::string(info.param.name); });

TEST_F(TransferTest, SequenceAndAckNumbersWrapFrom7To0) {
  for (int i = 0; i < 9; ++i) {
    PostReliable({static_cast<uint8_t>(i)});
    sim::RunUntilIdle();
    peer().SendReliableNext(CHANNEL_HCI, {0x0E, static_cast<uint8_t>(i)});
    sim::RunUntilIdle();
  }
  std::vector<uint8_t> seqs;
  for (const Frame& f : Hci())
    seqs.push_back(f.seq);
  EXPECT_EQ(seqs, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
  std::vector<uint8_t> acks;
  for (const Frame& f : AckFrames())
    acks.push_back(f.ack);
  EXPECT_EQ(acks, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0, 1}));
  EXPECT_EQ(linkLayer.txSeq, 1);
  EXPECT_EQ(linkLayer.txAck, 1);
  EXPECT_EQ(ListCount(linkLayer.unackedList), 0);  // each peer frame acknowledged ours
  EXPECT_EQ(Deliveries().size(), 9u);
}

// A steady exchange (sends through the window and the pending queue, received data, acks)
// allocates its packets and frames only: event records and list nodes are reused.
TEST_F(TransferTest, SteadyExchangeAllocatesNoEventsOrNodes) {
  // The count is by block size. With 4-byte pointers the nodes (12 and 16 bytes) are as large
  // as some packet and timer blocks of the same exchange, so only wider builds can tell them
  // apart; the cache's code does not depend on the pointer size.
  if (sizeof(void*) == 4) GTEST_SKIP() << "node sizes coincide with other blocks on 32 bits";
  const size_t eventNode = NodeSizeFor(EVENT_LINK_OFFSET, sizeof(void*));
  const size_t packetNode = NodeSizeFor(PACKET_LINK_OFFSET, sizeof(void*));
  std::atomic<int> nodes{0};
  // Each send is handled before the next is posted: a burst would leave the queue depths,
  // and so the spares the first rounds leave behind, to the scheduler.
  auto round = [this](int i) {
    for (int k = 0; k < 3; ++k) {  // the third waits on pendingQueue
      PostReliable({static_cast<uint8_t>(i), static_cast<uint8_t>(k)});
      sim::RunUntilIdle();
    }
    peer().SendReliableNext(CHANNEL_HCI, {0x0E, static_cast<uint8_t>(i)});
    sim::RunUntilIdle();
    peer().SendAckOnly(linkLayer.txSeq);
    sim::RunUntilIdle();
  };
  for (int i = 0; i < 3; ++i)
    round(i);  // the first rounds fill the spares
  sim::SetAllocFailure([&](size_t size) {
    if (size == eventNode || size == packetNode) nodes.fetch_add(1);
    return false;
  });
  for (int i = 3; i < 19; ++i)
    round(i);
  sim::SetAllocFailure(nullptr);
  EXPECT_EQ(nodes.load(), 0);
  EXPECT_EQ(Hci().size(), 19u * 3);
  EXPECT_EQ(Deliveries().size(), 19u);
  EXPECT_EQ(ListCount(linkLayer.unackedList), 0);
}

struct RxCase {
  const char* name;
  uint8_t byte0Seq;  // seq of the reliable packet received after seq 0 was accepted
  bool delivered;
};
void PrintTo(const RxCase& c, std::ostream* os) {
  *os << c.name;
}

class ReliableRxTest : public TransferTest, public ::testing::WithParamInterface<RxCase> {};

TEST_P(ReliableRxTest, OnlyTheExpectedSeqIsAccepted) {
  const RxCase& c = GetParam();
  peer().Send(CHANNEL_HCI, {0x0E, 0x01}, true, 0, 0);
  sim::RunUntilIdle();
  peer().Send(CHANNEL_HCI, {0x0E, 0x02}, true, c.byte0Seq, 0);
  sim::RunUntilIdle();

  const std::vector<Frame> acks = AckFrames();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].bytes, Packet(Byte0(false, 1, 0), CHANNEL_ACK, {}));
  EXPECT_EQ(acks[1].ack, c.delivered ? 2 : 1);  // a rejected packet repeats the ack
  EXPECT_EQ(Deliveries().size(), c.delivered ? 2u : 1u);
  EXPECT_EQ(peer().FrameCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Link, ReliableRxTest,
                         ::testing::Values(RxCase{"InOrder", 1, true},
                                           RxCase{"Duplicate", 0, false},
                                           RxCase{"OutOfOrder", 2, false}),
                         [](const ::testing::TestParamInfo<RxCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TransferTest, AckIsWrittenBeforeThePacketIsDelivered) {
  peer().Send(CHANNEL_HCI, {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, true, 0, 0);
  sim::RunUntilIdle();
  const std::vector<Delivered> d = Deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].bytes, (std::vector<uint8_t>{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(d[0].framesWritten, 1u);  // the ack-only frame was already on the line
  ASSERT_EQ(sim::Writes().size(), 1u);
  EXPECT_EQ(sim::Writes()[0].bytes, (std::vector<uint8_t>{0xC0, 0x08, 0x00, 0x00, 0xF7, 0xC0}));
}

TEST_F(TransferTest, UnreliablePacketIsNotAcknowledgedButItsAckCounts) {
  PostReliable({0x01});
  sim::RunUntilIdle();
  peer().Send(CHANNEL_HCI, {0x0E, 0x00}, false, 0, 1);
  sim::RunFor(1000);
  EXPECT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(ListCount(linkLayer.unackedList), 0);
  EXPECT_EQ(linkLayer.txAck, 0);
  EXPECT_EQ(peer().FrameCount(), 1u);  // our packet, no ack for theirs, no retransmission
}

struct AckOnlyCase {
  const char* name;
  bool reliable;
};
void PrintTo(const AckOnlyCase& c, std::ostream* os) {
  *os << c.name;
}

class AckOnlyRxTest : public TransferTest, public ::testing::WithParamInterface<AckOnlyCase> {};

TEST_P(AckOnlyRxTest, IsNeverDeliveredNorAnswered) {
  peer().Send(CHANNEL_ACK, {}, GetParam().reliable, 0, 0);
  sim::RunUntilIdle();
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_EQ(peer().FrameCount(), 0u);
  EXPECT_EQ(linkLayer.txAck, 0);
}

INSTANTIATE_TEST_SUITE_P(Link, AckOnlyRxTest,
                         ::testing::Values(AckOnlyCase{"Unreliable", false},
                                           AckOnlyCase{"ReliableFlag", true}),
                         [](const ::testing::TestParamInfo<AckOnlyCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TransferTest, UnreliableSendCarriesCurrentAckAndIsWrittenOnce) {
  peer().Send(CHANNEL_HCI, {0x0E}, true, 0, 0);  // txAck becomes 1
  sim::RunUntilIdle();
  PostFsmEvent(EV_SEND_UNRELIABLE, MakeOutgoing(CHANNEL_SCO, {0x01, 0x00, 0x01, 0x55}, false));
  sim::RunFor(2000);
  const std::vector<Frame> sco =
      peer().FramesMatching([](const Frame& f) { return f.channel == CHANNEL_SCO; });
  ASSERT_EQ(sco.size(), 1u);
  EXPECT_EQ(sco[0].bytes, Packet(Byte0(false, 1, 0), CHANNEL_SCO, {0x01, 0x00, 0x01, 0x55}));
  EXPECT_EQ(linkLayer.windowCredit, 2);
}

// ----- retransmission ------------------------------------------------------------------------

TEST_F(TransferTest, RetransmitsEvery500msThenResetsLink) {
  const std::vector<uint8_t> payload = {0x03, 0x0C, 0x00};
  PostReliable(payload);
  sim::RunFor(1200);
  // A reliable packet from the peer that acknowledges nothing moves txAck to 1.
  peer().Send(CHANNEL_HCI, {0x0E, 0x00}, true, 0, 0);
  sim::RunFor(11000);

  const std::vector<Frame> data = Hci();
  std::vector<Frame> ours;
  for (const Frame& f : data) {
    if (f.payload == payload) ours.push_back(f);
  }
  ASSERT_EQ(ours.size(), 21u);
  for (size_t i = 0; i < ours.size(); ++i) {
    const uint8_t ack = i <= 2 ? 0 : 1;  // the current ack from the write at +1500 on
    EXPECT_EQ(At(ours[i]) - up_, 500 * i) << i;
    EXPECT_EQ(ours[i].bytes, Packet(Byte0(true, ack, 0), CHANNEL_HCI, payload)) << i;
    EXPECT_TRUE(ours[i].checksumOk);
  }

  // At the expiry after the twentieth retransmission: the reset, the 18-byte event, then the
  // broadcast.
  const std::vector<Delivered> d = Deliveries();
  ASSERT_EQ(d.size(), 2u);  // the peer's packet, then the link-lost event
  const std::vector<uint8_t> linkLost = {0x04, 0xFF, 0x0F, 'L', 'i', 'n', 'k', ' ', 'L',
                                         'o',  's',  't',  ':', 'Q', 'E', 'L', '!', 0x00};
  EXPECT_EQ(d[1].bytes, linkLost);
  EXPECT_EQ(d[1].time - t0_, up_ + 10500);
  EXPECT_EQ(d[1].framesWritten, 22u);  // after all 21 writes (and the ack of the peer's packet)
  EXPECT_TRUE(d[1].linkDown);          // after the reset
  EXPECT_EQ(d[1].messages, 0u);        // before the broadcast
  const std::vector<sim::Message> notices = sim::Messages();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].time - t0_, up_ + 10500);
  EXPECT_EQ(notices[0].target, PLAT_BROADCAST_ALL);
  EXPECT_EQ(notices[0].message, 0x500u);
  EXPECT_EQ(notices[0].wParam, 0x110u);
  EXPECT_EQ(notices[0].lParam, 0xEFFEu);
  EXPECT_EQ(linkLayer.leState, LE_SHY);
  EXPECT_EQ(ListCount(linkLayer.unackedList), 0);
  ASSERT_FALSE(LeFrames(LeMsg::Sync).empty());
  EXPECT_EQ(At(LeFrames(LeMsg::Sync)[0]) - up_, 10800u);
}

TEST_F(TransferTest, QueuedAckTimeoutIsWithdrawnWhenLastPacketIsAcked) {
  // While the first packet is being written, a second packet, a stale expiry and the ack of
  // the first are queued; the ack is handled first and must withdraw the expiry.
  std::atomic<bool> once{false};
  peer().SetFrameHook([&](const Frame& f) {
    if (f.channel == CHANNEL_HCI && !once.exchange(true)) {
      PostReliable({0x02});
      PostFsmEvent(EV_ACK_TIMEOUT, nullptr);
      peer().SendAckOnly(1);
    }
  });
  PostReliable({0x01});
  sim::RunUntilIdle();
  peer().SetFrameHook(nullptr);
  sim::RunFor(499);
  const std::vector<Frame> second =
      peer().FramesMatching([](const Frame& f) { return f.payload == std::vector<uint8_t>{2}; });
  ASSERT_EQ(second.size(), 1u);  // a handled stale expiry would have written it again at once
  EXPECT_EQ(second[0].seq, 1);
  sim::RunFor(1);
  EXPECT_EQ(Hci().size(), 3u);  // its own retransmission, 500 ms after its write
}

// The acknowledgement of the older packet arrives just as "$WAckT" falls due: the expiry is
// already on its way (taken off the platform's list) when CancelAckTimer stops the timer and
// ProcessAck arms it again for the packet left. That late expiry must not retransmit it
// early: its one retransmission comes 500 ms after the acknowledgement.
TEST_F(TransferTest, LateAckTimerExpiryCausesNoEarlyRetransmission) {
  PostReliable({0x01});
  PostReliable({0x02});
  sim::RunFor(ACK_TIMEOUT_MS - 1);
  SoftTimer* timer = linkLayer.ackTimer;
  const uint32_t late = timer->platformId.load();
  ASSERT_EQ(PlatTimerKill(late), 0u);
  peer().SendAckOnly(1);
  sim::RunUntilIdle();
  TimerExpired(late, timer->serial);
  sim::RunFor(ACK_TIMEOUT_MS);

  std::vector<uint64_t> second;
  for (const Frame& f : Hci()) {
    if (f.payload == std::vector<uint8_t>{0x02}) second.push_back(At(f) - up_);
  }
  EXPECT_EQ(second, (std::vector<uint64_t>{0, 2 * ACK_TIMEOUT_MS - 1}));
}

TEST_F(TransferTest, AckTimerExpiryPostsOnlyWhilePacketsAreOutstanding) {
  // The callback runs inside the FSM thread's writes here, so nothing consumes the queue
  // between the call and the count.
  std::vector<int16_t> posted;
  peer().SetFrameHook([&](const Frame& f) {
    const int16_t before = ListCount(linkLayer.lowQueue);
    OnAckTimeout(nullptr);
    posted.push_back(static_cast<int16_t>(ListCount(linkLayer.lowQueue) - before));
    if (f.IsAckOnly()) return;
    WithdrawQueuedEvent(EV_ACK_TIMEOUT);  // keep the scenario free of retransmissions
  });
  peer().Send(CHANNEL_HCI, {0x0E}, true, 0, 0);  // answered by an ack-only: nothing outstanding
  sim::RunUntilIdle();
  PostReliable({0x01});  // written while outstanding
  sim::RunUntilIdle();
  peer().SetFrameHook(nullptr);
  EXPECT_EQ(posted, (std::vector<int16_t>{0, 1}));
}

// ----- allocation failures around numbering ------------------------------------------------

class TransmitFailureTest : public TransferTest {
 protected:
  void TearDown() override {
    sim::SetAllocFailure(nullptr);
    TransferTest::TearDown();
  }
  // Fails the next allocation of `size` bytes made on another thread than this one.
  void FailNextAlloc(size_t size) {
    sim::SetAllocFailure([this, size](size_t asked) {
      return asked == size && std::this_thread::get_id() != testThread_ && !failed_.exchange(true);
    });
  }
  std::thread::id testThread_ = std::this_thread::get_id();
  std::atomic<bool> failed_{false};
};

// One allocation fails, the Nth of a burst's posts and of the link's handling, for every N:
// each post the host was told succeeded reaches the peer, once and in order, through the
// window, the pending queue and retransmissions; a refused post is the only loss. (The queue
// node of a packet used to be allocated after its post had been accepted.)
TEST_F(TransmitFailureTest, AcceptedPacketIsDeliveredWhicheverAllocationFails) {
  peer().SetAuto({false, false, true});
  constexpr int kBurst = 6;
  uint8_t next = 0;  // payload of the next packet, unique over the whole test
  for (int n = 1;; ++n) {
    std::vector<PacketBuffer*> packets;
    for (int k = 0; k < kBurst; ++k)
      packets.push_back(MakeOutgoing(CHANNEL_HCI, {next++}));
    peer().ClearFrames();
    // Every round starts without spare nodes, so the lists' appends would allocate.
    ListDropSpares(linkLayer.unackedList, true);
    ListDropSpares(linkLayer.pendingQueue, true);
    ListDropSpares(linkLayer.lowQueue, false);
    uint8_t expected = peer().ExpectedSeq();
    std::atomic<int> calls{0};
    sim::SetAllocFailure([&calls, n](size_t) { return calls.fetch_add(1) + 1 == n; });
    std::vector<uint8_t> accepted;
    for (PacketBuffer* packet : packets) {
      const uint8_t id = PacketData(packet)[4];
      if (PostHostSend(EV_SEND_RELIABLE, packet)) accepted.push_back(id);
    }
    sim::RunFor(3000);  // room for a retransmission or two
    sim::SetAllocFailure(nullptr);
    // What the peer took in sequence (a frame whose frame buffer could not be made at first
    // goes out behind its successor, which the peer refuses until the retransmission).
    std::vector<uint8_t> arrived;
    for (const Frame& f : Hci()) {
      if (f.reliable && f.seq == expected && f.payload.size() == 1) {
        arrived.push_back(f.payload[0]);
        expected = static_cast<uint8_t>((expected + 1) & 7);
      }
    }
    EXPECT_EQ(arrived, accepted) << "allocation " << n << " failed";
    EXPECT_EQ(ListCount(linkLayer.unackedList), 0) << "allocation " << n << " failed";
    if (calls.load() < n) break;  // the burst made fewer allocations: every one has failed once
  }
}

TEST_F(TransmitFailureTest, NumberedPacketWithoutFrameIsRepairedByRetransmission) {
  const std::vector<uint8_t> payload = {0x01, 0x02, 0x03};
  // Frame buffer: 2 * (packet length + 1) of storage, plus the two fields and 2 spare bytes.
  FailNextAlloc(2 * (4 + payload.size() + 1) + 6);
  PostReliable(payload);
  sim::RunUntilIdle();
  ASSERT_TRUE(failed_.load());
  EXPECT_TRUE(Hci().empty());
  EXPECT_EQ(ListCount(linkLayer.unackedList), 1);
  EXPECT_EQ(linkLayer.windowCredit, 1);
  sim::RunFor(500);
  ASSERT_EQ(Hci().size(), 1u);
  EXPECT_EQ(At(Hci()[0]) - up_, 500u);
  EXPECT_EQ(Hci()[0].bytes, Packet(Byte0(true, 0, 0), CHANNEL_HCI, payload));
}

}  // namespace
}  // namespace linktest

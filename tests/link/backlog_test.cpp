// The backlog of reliable packets that wait for the window: its bound, felt by the host as a
// refused send, and its order, which nothing may change.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "link/link_fixture.h"

namespace linktest {
namespace {

// A host ACL packet whose BCSP payload is the two bytes of `index`.
std::vector<uint8_t> AclPacket(uint32_t index) {
  return {0x02, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
}

uint32_t IndexOf(const Frame& f) {
  return f.payload.size() == 2 ? f.payload[0] | f.payload[1] << 8 : 0xFFFFFFFF;
}

int32_t ThroughSendDataToInt(const std::vector<uint8_t>& bytes) {
  PacketBuffer* packet = AllocPacket(static_cast<uint16_t>(bytes.size()), 0);
  PlatCopyBytes(packet->storage, bytes.data(), bytes.size());
  const int32_t result = SendDataToInt(packet);
  PlatFree(packet);
  return result;
}

int32_t ThroughTlSend(const std::vector<uint8_t>& bytes) {
  return TlSend(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

struct EntryCase {
  const char* name;
  int32_t (*send)(const std::vector<uint8_t>& bytes);
};
void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

class BacklogTest : public LinkTest, public ::testing::WithParamInterface<EntryCase> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    BringLinkUp();
  }
  int32_t Send(uint32_t index) { return GetParam().send(AclPacket(index)); }
  std::vector<Frame> Acl() const {
    return sim_->peer().FramesMatching([](const Frame& f) { return f.channel == CHANNEL_ACL; });
  }
};

// How many link notices with `lParam` the host has had.
size_t Notices(uintptr_t lParam) {
  size_t n = 0;
  for (const sim::Message& m : sim::Messages())
    n += m.message == BCSP_WM_LINK_NOTICE && m.lParam == lParam;
  return n;
}

// A host that ignores HCI flow control while the peer withholds its acknowledgements: past
// the bound its send is refused with 0 and nothing is kept; each acknowledgement makes room
// for as many packets as it let out; and what was accepted goes out in order, once.
TEST_P(BacklogTest, SendPastTheBoundIsRefusedAndOrderIsKept) {
  ASSERT_EQ(Send(0), 3);
  ASSERT_EQ(Send(1), 3);
  sim::RunUntilIdle();
  ASSERT_EQ(Acl().size(), 2u);  // the window is full; from here on everything waits

  uint32_t next = 2;
  for (uint32_t i = 0; i < MAX_WAITING_RELIABLE; ++i)
    ASSERT_EQ(Send(next++), 3) << i;
  sim::RunUntilIdle();
  const size_t blocks = sim::LiveBlocks();
  EXPECT_EQ(Notices(BCSP_LINK_NOTICE_LPARAM_BACKLOG_FULL), 0u);
  EXPECT_EQ(Send(0xFFFF), 0);
  // Told before the refusing call returned, once for the episode; the link stays up.
  EXPECT_EQ(Notices(BCSP_LINK_NOTICE_LPARAM_BACKLOG_FULL), 1u);
  EXPECT_EQ(Send(0xFFFF), 0);
  sim::RunUntilIdle();
  EXPECT_EQ(Notices(BCSP_LINK_NOTICE_LPARAM_BACKLOG_FULL), 1u);
  EXPECT_EQ(Notices(BCSP_LINK_NOTICE_LPARAM_LOST), 0u);
  EXPECT_EQ(linkLayer.linkDown.load(), 0);
  EXPECT_EQ(sim::LiveBlocks(), blocks);  // neither kept nor queued
  EXPECT_EQ(ListCount(linkLayer.pendingQueue), static_cast<int16_t>(MAX_WAITING_RELIABLE));

  peer().SendAckOnly(1);  // seq 0 acknowledged: one goes out, one more may wait
  sim::RunUntilIdle();
  EXPECT_EQ(Send(next++), 3);
  EXPECT_EQ(Send(0xFFFF), 0);
  EXPECT_EQ(Notices(BCSP_LINK_NOTICE_LPARAM_BACKLOG_FULL), 2u) << "a new episode";

  // The peer acknowledges from now on: everything accepted drains, oldest first.
  peer().SetFrameHook([this](const Frame& f) {
    if (f.channel == CHANNEL_ACL) peer().SendAckOnly(static_cast<uint8_t>((f.seq + 1) & 7));
  });
  peer().SendAckOnly(2);
  sim::RunUntilIdle();
  peer().SetFrameHook(nullptr);
  const std::vector<Frame> acl = Acl();
  ASSERT_EQ(acl.size(), next);
  for (uint32_t i = 0; i < next; ++i) {
    ASSERT_EQ(IndexOf(acl[i]), i);
    ASSERT_EQ(acl[i].seq, i & 7);
  }
  EXPECT_EQ(linkLayer.pendingQueue->head, nullptr);
  EXPECT_EQ(Send(next), 3);  // room again
}

INSTANTIATE_TEST_SUITE_P(Link, BacklogTest,
                         ::testing::Values(EntryCase{"SendDataToInt", ThroughSendDataToInt},
                                           EntryCase{"TlSend", ThroughTlSend}),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           return std::string(info.param.name);
                         });

// Every way in which waiting packets leave without being sent gives their room back: a host
// whose packets were dropped is never refused for them afterwards.
enum class Drop { PeerRestart, RetransmissionLimit, CloseAndReopen };

struct DropCase {
  const char* name;
  Drop drop;
};
void PrintTo(const DropCase& c, std::ostream* os) {
  *os << c.name;
}

class BacklogDropTest : public LinkTest, public ::testing::WithParamInterface<DropCase> {
 protected:
  // With the link up and the peer silent: two packets fill the window, then host sends are
  // accepted until the first refusal. Returns how many were accepted after the two.
  uint32_t FillUntilRefused() {
    EXPECT_EQ(ThroughSendDataToInt(AclPacket(next_++)), 3);
    EXPECT_EQ(ThroughSendDataToInt(AclPacket(next_++)), 3);
    sim::RunUntilIdle();
    uint32_t accepted = 0;
    while (accepted <= MAX_WAITING_RELIABLE && ThroughSendDataToInt(AclPacket(next_++)) != 0)
      ++accepted;
    return accepted;
  }
  void ComeBackUp() {
    peer().SetAuto({true, true, false});
    sim::RunFor(300);
    ASSERT_EQ(linkLayer.linkDown.load(), 0);
    peer().SetAuto({});
    sim::RunUntilIdle();
  }
  uint32_t next_ = 0;
};

TEST_P(BacklogDropTest, DroppedPacketsGiveTheirRoomBack) {
  BringLinkUp();
  switch (GetParam().drop) {
    case Drop::PeerRestart:
      ASSERT_EQ(FillUntilRefused(), MAX_WAITING_RELIABLE);
      peer().SendLe(LeMsg::Sync);  // the reset drops the window and everything waiting
      sim::RunUntilIdle();
      ComeBackUp();
      break;
    case Drop::RetransmissionLimit: {
      // Host sends queued behind the expiry that reaches the limit are flushed with it.
      int writes = 0;
      peer().SetFrameHook([&writes](const Frame& f) {
        if (f.channel != CHANNEL_ACL || f.seq != 0 || ++writes != 21) return;
        PostFsmEvent(EV_ACK_TIMEOUT, nullptr);
        for (uint32_t i = 0; i < 5; ++i)
          EXPECT_EQ(ThroughSendDataToInt(AclPacket(0xF000 + i)), 3);
      });
      for (uint32_t i = 0; i < 5; ++i)  // two written, three waiting
        ASSERT_EQ(ThroughSendDataToInt(AclPacket(next_++)), 3);
      sim::RunFor(MAX_RETRANSMISSIONS * ACK_TIMEOUT_MS);
      peer().SetFrameHook(nullptr);
      ASSERT_EQ(writes, 21);
      ASSERT_EQ(linkLayer.leState, LE_SHY);
      ComeBackUp();
      break;
    }
    case Drop::CloseAndReopen:
      ASSERT_EQ(FillUntilRefused(), MAX_WAITING_RELIABLE);
      ShutdownLinkLayer();
      InitLinkLayer();
      BringLinkUp();
      break;
  }
  peer().ClearFrames();
  EXPECT_EQ(FillUntilRefused(), MAX_WAITING_RELIABLE);
  sim::RunUntilIdle();
  EXPECT_EQ(ListCount(linkLayer.pendingQueue), static_cast<int16_t>(MAX_WAITING_RELIABLE));
}

INSTANTIATE_TEST_SUITE_P(
    Link, BacklogDropTest,
    ::testing::Values(DropCase{"PeerRestart", Drop::PeerRestart},
                      DropCase{"RetransmissionLimit", Drop::RetransmissionLimit},
                      DropCase{"CloseAndReopen", Drop::CloseAndReopen}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

class PendingOrderTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    BringLinkUp();
  }
};

// The link's own callers are not bound (the close's HCI_Reset must not be refused), so the
// queue may outgrow what a 16-bit count holds; it must still drain, oldest first, and a new
// packet must not overtake it.
TEST_F(PendingOrderTest, QueueBeyondA16BitCountKeepsItsOrder) {
  constexpr uint32_t kWaiting = 32768;
  for (uint32_t i = 0; i < kWaiting + 2; ++i)
    PostReliable({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  sim::RunUntilIdle();
  ASSERT_EQ(peer().DataFrames().size(), 2u);

  peer().SendAckOnly(1);
  sim::RunUntilIdle();
  PostReliable({0xFF, 0xFF});
  sim::RunUntilIdle();
  peer().SendAckOnly(2);
  sim::RunUntilIdle();
  std::vector<uint32_t> indexes;
  for (const Frame& f : peer().DataFrames())
    indexes.push_back(IndexOf(f));
  EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// A 0 with the link down is no backlog: the host hears of the link instead (lost, then
// restored), never of a full backlog.
TEST_F(LinkTest, RefusalWhileTheLinkIsDownIsNoBacklogNotice) {
  BringLinkUp();
  peer().SendLe(LeMsg::Sync);  // the peer restarted: the link is reset
  sim::RunUntilIdle();
  ASSERT_EQ(linkLayer.linkDown.load(), 1);
  EXPECT_EQ(ThroughSendDataToInt(AclPacket(1)), 0);
  EXPECT_EQ(Notices(BCSP_LINK_NOTICE_LPARAM_LOST), 1u);
  EXPECT_EQ(Notices(BCSP_LINK_NOTICE_LPARAM_BACKLOG_FULL), 0u);
}

}  // namespace
}  // namespace linktest

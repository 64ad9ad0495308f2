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
      deafUntil_ = sim::Now() + deafMs;
    }
    peer_.SendLe(LeMsg::Sync);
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

}  // namespace
}  // namespace linktest

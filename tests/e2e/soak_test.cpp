// The soak: ten thousand ACL packets of mixed sizes each way at once (the host's, and the
// controller's echo of each), over a line that corrupts, drops and duplicates frames, with a
// controller restart every few seconds and one slow reboot that ignores the host's SYNC for
// longer than a retransmission period. Every packet arrives intact, exactly once and in
// order, unless the host's link was reported lost while it was on its way; and every fault
// is shown to have happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "e2e_fixture.h"

namespace e2e {
namespace {

using bcsp_tools::EmulatorConfig;
using bcsp_tools::EmulatorStats;

constexpr uint16_t kMaxAclData = 1021;
constexpr uint32_t kMaxOutstanding = 48;  // below the controller's queue of 256

uint32_t PacketCount() {
  const char* env = std::getenv("BCSP_SOAK_PACKETS");  // for a longer soak by hand
  return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 10000;
}

// One direction: when each id was handed over, and the ids that arrived, in arrival order.
struct Stream {
  std::vector<Clock::time_point> handedOver;
  std::vector<std::pair<uint32_t, Clock::time_point>> arrived;
  size_t damaged = 0;
};

// The controller's side: records every host packet it takes (host -> controller) and
// echoes it (controller -> host), noting when the echo was queued.
class RecordingEcho : public bcsp_tools::HciSide {
 public:
  void OnCommand(const uint8_t* c, size_t n) override { responder_.OnCommand(c, n); }
  void OnAcl(const uint8_t* acl, size_t n) override {
    Bytes host(n + 1, 2);  // the host packet the id check expects: type byte first
    if (n != 0) std::memcpy(host.data() + 1, acl, n);
    const auto now = Clock::now();
    const std::optional<uint32_t> id = AclId(host);
    {
      std::lock_guard<std::mutex> guard(lock);
      if (id) {
        toChip.arrived.push_back({*id, now});
      } else {
        ++toChip.damaged;
      }
    }
    if (!id) return;
    if (out_->SendAcl(Bytes(acl, acl + n))) {
      std::lock_guard<std::mutex> guard(lock);
      echoQueued.push_back({*id, now});
    }
  }
  void OnSco(const uint8_t*, size_t) override {}
  void Attach(bcsp_tools::HciOut* out) override {
    HciSide::Attach(out);
    responder_.Attach(out);
  }

  std::mutex lock;
  Stream toChip;
  std::vector<std::pair<uint32_t, Clock::time_point>> echoQueued;

 private:
  bcsp_tools::LoopbackHciSide responder_;
};

// The host's link was down (lost notice to restored notice) at some point of [from, to].
class DownPeriods {
 public:
  explicit DownPeriods(const std::vector<Notice>& notices) {
    for (const Notice& n : notices) {
      if (n.lParam == BCSP_LINK_NOTICE_LPARAM_LOST && !down_) {
        periods_.push_back({n.time, Clock::time_point::max()});
        down_ = true;
      } else if (n.lParam == BCSP_LINK_NOTICE_LPARAM_RESTORED && down_) {
        periods_.back().second = n.time;
        down_ = false;
      }
    }
  }
  bool Overlaps(Clock::time_point from, Clock::time_point to) const {
    for (const auto& p : periods_)
      if (p.first <= to && p.second >= from) return true;
    return false;
  }
  size_t Count() const { return periods_.size(); }

 private:
  std::vector<std::pair<Clock::time_point, Clock::time_point>> periods_;
  bool down_ = false;
};

// Arrivals strictly increasing (no duplicate, no reordering); every id skipped, and every id
// missing at the end, excused by a down period between its hand-over and the next arrival.
void CheckStream(const char* way, const std::vector<Clock::time_point>& handedOver,
                 const std::vector<std::pair<uint32_t, Clock::time_point>>& arrived,
                 const DownPeriods& down, uint32_t* lost) {
  uint32_t next = 0;
  for (const auto& [id, at] : arrived) {
    ASSERT_LT(id, handedOver.size()) << way << ": unknown id";
    ASSERT_GE(id, next) << way << ": id " << id << " duplicated or out of order";
    for (uint32_t j = next; j < id; ++j) {
      ASSERT_TRUE(down.Overlaps(handedOver[j], at))
          << way << ": id " << j << " lost with the link up";
      ++*lost;
    }
    next = id + 1;
  }
  for (uint32_t j = next; j < handedOver.size(); ++j) {
    ASSERT_TRUE(down.Overlaps(handedOver[j], Clock::now()))
        << way << ": id " << j << " never arrived, with the link up";
    ++*lost;
  }
}

class SoakTest : public E2eTest {
 protected:
  void TearDown() override {
    host().SetPacketHook(nullptr);
    E2eTest::TearDown();
  }
  void StartWithSide(const EmulatorConfig& config) {
    emulator_ = std::make_unique<bcsp_tools::ControllerEmulator>(config, &side_);
    ASSERT_TRUE(emulator_->Start(pty_.master));
    ASSERT_NO_FATAL_FAILURE(OpenLink());
  }
  RecordingEcho side_;
};

TEST_F(SoakTest, TenThousandEachWayThroughFaultsAndRestartsArriveOnceInOrder) {
  const uint32_t packets = PacketCount();
  EmulatorConfig config;
  config.crc = true;
  config.corruptRate = 0.01 / 520;  // about 1% of the data frames (mean ~520 bytes)
  config.dropRate = 0.01;
  config.duplicateRate = 0.01;
  config.seed = 2026;
  ASSERT_NO_FATAL_FAILURE(StartWithSide(config));

  std::mutex lock;
  Stream toHost;
  std::atomic<int64_t> lastEcho{-1};
  std::atomic<uint32_t> echoes{0};
  host().SetPacketHook([&](const HostPacket& p) {
    if (!IsAcl(p)) return;
    std::lock_guard<std::mutex> guard(lock);
    if (const std::optional<uint32_t> id = AclId(p.bytes)) {
      toHost.arrived.push_back({*id, p.time});
      lastEcho = *id;
      ++echoes;
    } else {
      ++toHost.damaged;
    }
  });

  std::mt19937_64 random(99);
  std::uniform_int_distribution<int> size(4, kMaxAclData);
  std::vector<Clock::time_point> handedOver;
  handedOver.reserve(packets);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(240);
  // A controller restart every few seconds; the fourth is the slow one, whose SYNC answers
  // wait for longer than the host's 300 ms SYNC period several times over, so at least one
  // host SYNC is ignored even when the line loses one or two.
  constexpr auto kRestartEvery = std::chrono::seconds(5);
  constexpr uint32_t kSlowRebootMs = 1200;
  int restarts = 0;
  auto nextRestart = start + kRestartEvery;
  uint32_t refused = 0;
  size_t lossesSeen = 0;
  uint32_t writtenOff = 0;  // outstanding at a reported loss: they may never come
  for (uint32_t id = 0; id < packets;) {
    ASSERT_LT(Clock::now(), deadline) << "stalled at id " << id;
    if (Clock::now() >= nextRestart) {
      emulator().Restart(++restarts == 4 ? kSlowRebootMs : 0);
      nextRestart = Clock::now() + kRestartEvery;
    }
    const size_t losses =
        host().Packets([](const HostPacket& p) { return IsLinkLostEvent(p.bytes); }).size();
    if (losses != lossesSeen) {
      lossesSeen = losses;
      writtenOff = id - std::min<uint32_t>(id, echoes.load());
    }
    const uint32_t settled = std::min<uint32_t>(id, echoes.load() + writtenOff);
    if (id - settled >= kMaxOutstanding) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const Bytes p = AclPacket(id, static_cast<uint16_t>(size(random)));
    const auto at = Clock::now();
    const int32_t sent = SendHostPacket(p);
    if (sent == static_cast<int32_t>(p.size())) {
      handedOver.push_back(at);
      ++id;
      continue;
    }
    ASSERT_EQ(sent, 0);
    ++refused;  // the link is down: the same packet again shortly
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The tail: until the last echo is in, or the line has been quiet for a while.
  for (int64_t mark = -2; lastEcho.load() != static_cast<int64_t>(packets) - 1;) {
    if (lastEcho.load() == mark) break;
    mark = lastEcho.load();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  emulator().Stop();  // nothing moves any more

  const DownPeriods down(host().Notices());
  uint32_t lostToChip = 0, lostToHost = 0;
  std::vector<Clock::time_point> echoHandedOver;
  {
    std::lock_guard<std::mutex> guard(side_.lock);
    EXPECT_EQ(side_.toChip.damaged, 0u);
    ASSERT_NO_FATAL_FAILURE(
        CheckStream("host->controller", handedOver, side_.toChip.arrived, down, &lostToChip));
    // The echoes form the other stream: ids in the order the controller queued them.
    std::vector<uint32_t> echoIds;
    for (const auto& [id, at] : side_.echoQueued) {
      echoIds.push_back(id);
      echoHandedOver.push_back(at);
    }
    std::lock_guard<std::mutex> guard2(lock);
    EXPECT_EQ(toHost.damaged, 0u);
    // Map each echo to its place in the controller's queue, so the check sees 0, 1, 2, ...
    std::vector<std::pair<uint32_t, Clock::time_point>> arrivedIndex;
    size_t at = 0;
    for (const auto& [id, when] : toHost.arrived) {
      while (at < echoIds.size() && echoIds[at] != id)
        ++at;
      ASSERT_LT(at, echoIds.size()) << "echo of " << id << " duplicated, reordered or unknown";
      arrivedIndex.push_back({static_cast<uint32_t>(at), when});
      ++at;
    }
    ASSERT_NO_FATAL_FAILURE(
        CheckStream("controller->host", echoHandedOver, arrivedIndex, down, &lostToHost));
  }

  const EmulatorStats s = emulator().Stats();
  // Every fault happened, so every recovery was exercised.
  EXPECT_GT(s.framesDroppedTx, 0u);
  EXPECT_GT(s.framesDroppedRx, 0u);
  EXPECT_GT(s.framesDuplicatedTx, 0u);
  EXPECT_GT(s.framesDuplicatedRx, 0u);
  EXPECT_GT(s.bytesCorrupted, 0u);
  EXPECT_GT(s.outOfOrder, 0u) << "duplicates reached the controller's numbering check";
  EXPECT_GT(s.retransmissions, 0u);
  EXPECT_GE(s.restarts, 4u);
  EXPECT_GT(s.syncsIgnored, 0u) << "the slow reboot held the host's SYNC back";
  EXPECT_GE(down.Count(), 3u) << "the host saw the restarts";
  EXPECT_GT(s.linkUps, 3u);
  std::printf(
      "soak: %u packets each way in %.1f s; lost at resets %u to the controller, %u to the "
      "host; %zu link losses; controller: %llu restarts, %llu SYNCs ignored, %llu "
      "retransmissions, %llu dropped out / %llu in, %llu duplicated out / %llu in, %llu bytes "
      "corrupted; %u sends refused while down\n",
      packets, seconds, lostToChip, lostToHost, down.Count(),
      static_cast<unsigned long long>(s.restarts), static_cast<unsigned long long>(s.syncsIgnored),
      static_cast<unsigned long long>(s.retransmissions),
      static_cast<unsigned long long>(s.framesDroppedTx),
      static_cast<unsigned long long>(s.framesDroppedRx),
      static_cast<unsigned long long>(s.framesDuplicatedTx),
      static_cast<unsigned long long>(s.framesDuplicatedRx),
      static_cast<unsigned long long>(s.bytesCorrupted), refused);
}

}  // namespace
}  // namespace e2e

// Bulk ACL traffic both ways at once through the emulator's loopback: on a clean line, on a
// lossy and corrupting one, and across a controller restart in the middle of the burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "e2e_fixture.h"

namespace e2e {
namespace {

using bcsp_tools::EmulatorConfig;
using bcsp_tools::EmulatorStats;

constexpr uint16_t kMaxAclData = 1021;
// Host packets sent but not yet echoed, at most. Well below the emulator's echo queue (256),
// so an overflow there never counts as a loss of the transport, and far above the window
// of 2, so both directions stay busy at once.
constexpr uint32_t kMaxOutstanding = 48;

// Mixed sizes, reproducible: the extremes first, then uniform in [4, 1021].
std::vector<uint16_t> BurstSizes(size_t count, uint64_t seed) {
  std::vector<uint16_t> sizes{kMaxAclData, 4, kMaxAclData, 5};
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> size(4, kMaxAclData);
  while (sizes.size() < count)
    sizes.push_back(static_cast<uint16_t>(size(random)));
  sizes.resize(count);
  return sizes;
}

// What came back, recorded on the FSM thread as it arrives.
class EchoLog {
 public:
  void OnPacket(const HostPacket& p) {
    std::lock_guard<std::mutex> guard(lock_);
    if (IsLinkLostEvent(p.bytes)) {
      if (!startedAtLost_) startedAtLost_ = started.load();
    } else if (IsAcl(p)) {
      if (auto id = AclId(p.bytes)) {
        ids_.push_back(*id);
      } else {
        ++damaged_;
      }
    }
    changed_.notify_all();
  }
  // Waits up to `timeout` for the number of intact echoes to exceed `seen`.
  void WaitBeyond(size_t seen, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, timeout, [&] { return ids_.size() > seen; });
  }
  // Waits until `count` echoes with an id of at least `from` have come.
  bool WaitFrom(uint32_t from, size_t count, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return CountFromLocked(from) >= count; });
  }
  size_t Count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ids_.size();
  }
  size_t CountFrom(uint32_t from) const {
    std::lock_guard<std::mutex> guard(lock_);
    return CountFromLocked(from);
  }
  std::vector<uint32_t> Ids() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ids_;
  }
  size_t Damaged() const {
    std::lock_guard<std::mutex> guard(lock_);
    return damaged_;
  }
  std::optional<uint32_t> StartedAtLost() const {
    std::lock_guard<std::mutex> guard(lock_);
    return startedAtLost_;
  }

  // Ids whose SendDataToInt call has begun; set by the sender before each call.
  std::atomic<uint32_t> started{0};

 private:
  size_t CountFromLocked(uint32_t from) const {
    return static_cast<size_t>(
        std::count_if(ids_.begin(), ids_.end(), [from](uint32_t id) { return id >= from; }));
  }
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<uint32_t> ids_;
  size_t damaged_ = 0;
  std::optional<uint32_t> startedAtLost_;
};

class BurstTest : public E2eTest {
 protected:
  void TearDown() override {
    host().SetPacketHook(nullptr);
    E2eTest::TearDown();
  }
  void Attach() {
    host().SetPacketHook([this](const HostPacket& p) { log_.OnPacket(p); });
  }
  EchoLog log_;
};

// Echo ids must be exactly 0, 1, 2, ... : complete, in order and without duplicates.
void ExpectStrictlyIncreasing(const std::vector<uint32_t>& ids) {
  for (size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << "echo " << i << " out of order or duplicated";
  }
}

struct LineCase {
  const char* name;
  bool crc;
  double corruptRate;  // per byte the emulator writes
  double dropRate;     // per frame, each way
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class AclBurstTest : public BurstTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(AclBurstTest, ThousandPacketsEachWayArriveCompleteInOrderAndOnce) {
  constexpr uint32_t kPackets = 1000;
  const LineCase& c = GetParam();
  EmulatorConfig config;
  config.crc = c.crc;
  config.corruptRate = c.corruptRate;
  config.dropRate = c.dropRate;
  config.seed = 7;
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(config));
  Attach();

  const std::vector<uint16_t> sizes = BurstSizes(kPackets, 11);
  const auto deadline = Clock::now() + std::chrono::seconds(25);
  for (uint32_t id = 0; id < kPackets; ++id) {
    while (id - log_.Count() >= kMaxOutstanding) {
      ASSERT_LT(Clock::now(), deadline) << "stalled at " << log_.Count() << " echoes";
      log_.WaitBeyond(id - kMaxOutstanding, milliseconds(50));
    }
    const Bytes p = AclPacket(id, sizes[id]);
    log_.started = id + 1;
    ASSERT_EQ(SendHostPacket(p), static_cast<int32_t>(p.size())) << "packet " << id;
  }
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  log_.WaitFrom(0, kPackets, std::max(left, milliseconds(1)));

  const std::vector<uint32_t> ids = log_.Ids();
  EXPECT_EQ(log_.Damaged(), 0u);
  ASSERT_EQ(ids.size(), kPackets);
  ASSERT_NO_FATAL_FAILURE(ExpectStrictlyIncreasing(ids));
  EXPECT_EQ(ids.back(), kPackets - 1);
  EXPECT_FALSE(host().WaitNotice(BCSP_LINK_NOTICE_LPARAM_LOST, milliseconds(0)).has_value());

  const EmulatorStats s = emulator().Stats();
  EXPECT_EQ(s.aclEchoed, kPackets) << "each host packet reached the controller once";
  EXPECT_EQ(s.pendingOverflow, 0u);
  if (c.dropRate > 0) {
    // The faults did happen, so recovery was exercised.
    EXPECT_GT(s.framesDroppedTx + s.framesDroppedRx, 0u);
    EXPECT_GT(s.retransmissions, 0u);
  }
  if (c.corruptRate > 0) {
    EXPECT_GT(s.bytesCorrupted, 0u);
  }
  RecordProperty("emulator_retransmissions", static_cast<int>(s.retransmissions));
  RecordProperty("emulator_out_of_order", static_cast<int>(s.outOfOrder));
}

// A bit flip in 1% of the bytes would spoil nearly every frame of 1 KB (0.99^1030 is 3e-5)
// and the link could never carry the large packets; the corruption is sized so that about
// 1% of the emulator's data frames (mean ~520 bytes) carry a flipped bit instead. The CRC
// makes every such frame detectable.
INSTANTIATE_TEST_SUITE_P(
    Lines, AclBurstTest,
    ::testing::Values(LineCase{"CleanLine", false, 0.0, 0.0},
                      LineCase{"OnePercentCorruptAndDropWithCrc", true, 0.01 / 520, 0.01}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST_F(BurstTest, ControllerRestartMidBurstLosesOnlyWhatWasPendingAtTheReset) {
  constexpr uint32_t kPackets = 400;
  constexpr size_t kRestartAfter = 100;  // echoes
  ASSERT_NO_FATAL_FAILURE(StartAndOpen());
  Attach();

  const std::vector<uint16_t> sizes = BurstSizes(kPackets, 23);
  const auto deadline = Clock::now() + std::chrono::seconds(25);
  bool restarted = false;
  std::optional<uint32_t> restoreBase;  // first id sent after the restored notice
  uint32_t firstUnechoedAtRestart = 0;
  uint32_t outstandingAtRestart = 0;
  uint32_t refused = 0;
  for (uint32_t id = 0; id < kPackets;) {
    ASSERT_LT(Clock::now(), deadline) << "stalled at id " << id;
    if (restarted && !restoreBase &&
        host().WaitNotice(BCSP_LINK_NOTICE_LPARAM_RESTORED, milliseconds(0))) {
      restoreBase = id;
    }
    // Before the restart nothing is lost; after the restoration only newer ids count.
    const uint32_t base = restoreBase.value_or(0);
    const uint32_t outstanding = static_cast<uint32_t>(id - base - log_.CountFrom(base));
    const bool linkInDoubt = restarted && !restoreBase;
    if (!linkInDoubt && outstanding >= kMaxOutstanding) {
      log_.WaitBeyond(log_.Count(), milliseconds(20));
      continue;
    }
    if (!restarted && log_.Count() >= kRestartAfter) {
      firstUnechoedAtRestart = static_cast<uint32_t>(log_.Count());
      outstandingAtRestart = id - firstUnechoedAtRestart;
      emulator().Restart();
      restarted = true;
    }
    const Bytes p = AclPacket(id, sizes[id]);
    log_.started = id + 1;
    const int32_t sent = SendHostPacket(p);
    if (sent == static_cast<int32_t>(p.size())) {
      ++id;
      continue;
    }
    ASSERT_EQ(sent, 0);
    ASSERT_TRUE(restarted) << "refused with the link up, id " << id;
    ++refused;  // the link is down: the same packet again shortly
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_TRUE(restoreBase.has_value()) << "the link was never restored";
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  EXPECT_TRUE(log_.WaitFrom(*restoreBase, kPackets - *restoreBase, std::max(left, milliseconds(1))))
      << "packets sent after the restoration went missing";

  EXPECT_EQ(host().Packets([](const HostPacket& p) { return IsLinkLostEvent(p.bytes); }).size(),
            1u);
  EXPECT_TRUE(host().WaitNotice(BCSP_LINK_NOTICE_LPARAM_LOST, milliseconds(0)).has_value());
  const std::optional<uint32_t> startedAtLost = log_.StartedAtLost();
  ASSERT_TRUE(startedAtLost.has_value());

  const std::vector<uint32_t> ids = log_.Ids();
  EXPECT_EQ(log_.Damaged(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectStrictlyIncreasing(ids));
  const std::set<uint32_t> echoed(ids.begin(), ids.end());
  uint32_t missing = 0;
  for (uint32_t id = 0; id < kPackets; ++id) {
    if (echoed.count(id) != 0) continue;
    ++missing;
    // Only what was in flight: not yet echoed when the controller restarted, and handed to
    // SendDataToInt before the host learnt of the reset.
    EXPECT_GE(id, firstUnechoedAtRestart) << "id " << id << " was lost before the restart";
    EXPECT_LT(id, *startedAtLost) << "id " << id << " was lost after the reset";
  }
  // What could have been in flight: the window plus the pending queue at the restart (all
  // that was outstanding then), plus what was accepted until the host saw the reset.
  const uint32_t bound = *startedAtLost - firstUnechoedAtRestart;
  EXPECT_LE(missing, bound);
  EXPECT_GE(bound, outstandingAtRestart);
  RecordProperty("missing", static_cast<int>(missing));
  RecordProperty("in_flight_bound", static_cast<int>(bound));
  RecordProperty("outstanding_at_restart", static_cast<int>(outstandingAtRestart));
  RecordProperty("refused_while_down", static_cast<int>(refused));
  std::printf(
      "restart mid-burst: %u missing of %u, bound %u (%u outstanding at the restart), "
      "%u sends refused while down\n",
      missing, kPackets, bound, outstandingAtRestart, refused);
}

}  // namespace
}  // namespace e2e

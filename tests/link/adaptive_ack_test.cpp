// The adaptive retransmission time ("AdaptiveAckTimeout" on): the estimator's arithmetic, and
// on virtual time a round trip that changes mid-stream, the resend of a lost frame, Karn's
// rule, the back-off, the floor at a slow line and the retransmission limit.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "link/link_fixture.h"
#include "link/rtt_estimator.h"
#include "port/settings.h"

namespace linktest {
namespace {

// ----- the estimator -------------------------------------------------------------------------

TEST(RttEstimatorTest, CeilingUntilTheFirstSample) {
  RttEstimator rtt;
  RttReset(&rtt);
  EXPECT_EQ(RttTimeoutMs(&rtt, 2000, 500), 500u);
  RttBackOff(&rtt);
  EXPECT_EQ(RttTimeoutMs(&rtt, 2000, 500), 500u);
}

TEST(RttEstimatorTest, SteadySamplesConvergeOnTheRoundTripPlusATick) {
  RttEstimator rtt;
  RttReset(&rtt);
  RttAddSample(&rtt, 10000);
  // The first sample: variation of half of it, so four times that on top.
  EXPECT_EQ(RttTimeoutMs(&rtt, 0, 500), 30u);
  for (int i = 0; i < 40; ++i)
    RttAddSample(&rtt, 10000);
  EXPECT_EQ(RttTimeoutMs(&rtt, 0, 500), 11u);
  // A jump is followed within a few samples, and the spread widens at once.
  RttAddSample(&rtt, 40000);
  EXPECT_GT(RttTimeoutMs(&rtt, 0, 500), 40u);
}

struct BoundCase {
  const char* name;
  uint32_t sampleUs;
  uint32_t floorUs;
  int backoffs;
  uint32_t expectedMs;
};
void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.name;
}
class RttBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(RttBoundTest, FloorBackOffAndCeiling) {
  const BoundCase& c = GetParam();
  RttEstimator rtt;
  RttReset(&rtt);
  for (int i = 0; i < 60; ++i)  // converged: smoothed = sample, variation near 0
    RttAddSample(&rtt, c.sampleUs);
  for (int i = 0; i < c.backoffs; ++i)
    RttBackOff(&rtt);
  EXPECT_EQ(RttTimeoutMs(&rtt, c.floorUs, 500), c.expectedMs);
}

INSTANTIATE_TEST_SUITE_P(
    Link, RttBoundTest,
    ::testing::Values(BoundCase{"RoundedUpToWholeMs", 4200, 0, 0, 6},
                      BoundCase{"FloorAboveTheEstimate", 1000, 9000, 0, 9},
                      BoundCase{"BackOffDoubles", 5000, 0, 1, 12},
                      BoundCase{"BackOffDoublesTheFloorToo", 1000, 9000, 2, 36},
                      BoundCase{"CeilingHolds", 100000, 0, 3, 500},
                      BoundCase{"ManyBackOffsStayAtTheCeiling", 1000, 2000, 40, 500}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST(RttEstimatorTest, FloorIsAFewFrameTimesAtTheLineRate) {
  // 1030 bytes of 10 bits at 115200: 89.41 ms a frame, three of them.
  EXPECT_EQ(RttFloorUs(1030, 115200, 10), 268229u);
  EXPECT_EQ(RttFloorUs(1030, 115200, 12), 321875u);  // parity and two stop bits
  EXPECT_EQ(RttFloorUs(10, 3000000, 10), RTT_MIN_FLOOR_US);
  // An unknown rate counts as the slowest default, never as infinitely fast.
  EXPECT_EQ(RttFloorUs(1030, 0, 10), RttFloorUs(1030, 57600, 10));
}

// ----- on the link ---------------------------------------------------------------------------

class AdaptiveLinkTest : public LinkTest {
 protected:
  void SetUp() override {
    adaptiveAckTimeout.store(adaptive_);
    portState.currentSettings = CommSettings{baud_, 8, 0, 0, 0};
    LinkTest::SetUp();
    BringLinkUp();
  }
  void TearDown() override {
    LinkTest::TearDown();
    adaptiveAckTimeout.store(0);
  }

  std::vector<Frame> Written(uint8_t tag) const {
    return sim_->peer().FramesMatching([tag](const Frame& f) {
      return f.channel == CHANNEL_HCI && !f.payload.empty() && f.payload[0] == tag;
    });
  }
  // One packet, acknowledged `rttMs` after its write (retransmitted on the way if the
  // retransmission time is shorter).
  void Exchange(uint8_t tag, uint64_t rttMs, size_t size = 3) {
    std::vector<uint8_t> payload(size, 0x11);
    payload[0] = tag;
    PostReliable(payload);
    sim::RunUntilIdle();
    sim::RunFor(rttMs);
    peer().SendAckOnly(linkLayer.txSeq);
    sim::RunUntilIdle();
  }
  // A packet that is never acknowledged: the times of its writes after the first, from the
  // first, until `untilMs` after it.
  std::vector<uint64_t> LostPacketResends(uint8_t tag, uint64_t untilMs) {
    PostReliable({tag, 0x22});
    sim::RunFor(untilMs);
    std::vector<uint64_t> after;
    const std::vector<Frame> writes = Written(tag);
    for (size_t i = 1; i < writes.size(); ++i)
      after.push_back(writes[i].time - writes[0].time);
    return after;
  }
  // The first resend of a lost packet, after which it is acknowledged (so the link goes on).
  uint64_t FirstResendOfLostPacket(uint8_t tag) {
    PostReliable({tag, 0x33});
    sim::RunUntil([&] { return Written(tag).size() >= 2; }, 2 * ACK_TIMEOUT_MS);
    const std::vector<Frame> writes = Written(tag);
    peer().SendAckOnly(linkLayer.txSeq);
    sim::RunUntilIdle();
    return writes.size() >= 2 ? writes[1].time - writes[0].time : 0;
  }

  uint32_t adaptive_ = 1;
  uint32_t baud_ = 3000000;
};

class FixedLinkTest : public AdaptiveLinkTest {
 protected:
  void SetUp() override {
    adaptive_ = 0;
    AdaptiveLinkTest::SetUp();
  }
};

// The round trip goes from 10 ms to 40 ms and down to 5 ms; after each stretch a lost packet
// is resent after about the round trip the link has now, never the fixed 500 ms. The fixed
// mode stays at 500 ms whatever the round trip.
struct Stretch {
  uint64_t rttMs;
  uint64_t resendAtLeast, resendAtMost;  // the adaptive mode's bounds
};
const std::vector<Stretch> kStretches = {{10, 11, 25}, {40, 41, 100}, {5, 6, 30}};

TEST_F(AdaptiveLinkTest, TimeoutFollowsARoundTripThatChangesMidStream) {
  uint8_t tag = 0;
  for (const Stretch& s : kStretches) {
    SCOPED_TRACE("round trip " + std::to_string(s.rttMs) + " ms");
    for (int i = 0; i < 30; ++i)
      Exchange(++tag, s.rttMs);
    const uint64_t resend = FirstResendOfLostPacket(++tag);
    EXPECT_GE(resend, s.resendAtLeast);
    EXPECT_LE(resend, s.resendAtMost);
  }
}

TEST_F(FixedLinkTest, TimeoutStaysAt500msWhateverTheRoundTrip) {
  uint8_t tag = 0;
  for (const Stretch& s : kStretches) {
    for (int i = 0; i < 5; ++i)
      Exchange(++tag, s.rttMs);
    EXPECT_EQ(FirstResendOfLostPacket(++tag), ACK_TIMEOUT_MS);
  }
}

// Before any round trip is known the adaptive mode starts from the fixed 500 ms.
TEST_F(AdaptiveLinkTest, FirstPacketWaitsTheFixedTime) {
  EXPECT_EQ(FirstResendOfLostPacket(1), ACK_TIMEOUT_MS);
}

// Karn: a packet acknowledged after its retransmission gives no sample (the ack may answer
// either write), so the doubled time stays until a packet sent once is acknowledged.
TEST_F(AdaptiveLinkTest, RetransmittedPacketGivesNoSample) {
  uint8_t tag = 0;
  for (int i = 0; i < 30; ++i)
    Exchange(++tag, 10);
  const uint64_t rto = FirstResendOfLostPacket(++tag);  // backs off once, then acked
  ASSERT_GT(rto, 10u);
  // Had the late ack counted (from either write), the back-off would have ended.
  EXPECT_EQ(FirstResendOfLostPacket(++tag), 2 * rto);
  Exchange(++tag, 10);  // sent once: a sample, the back-off ends
  const uint64_t after = FirstResendOfLostPacket(++tag);
  EXPECT_LT(after, 2 * rto);
}

// A frame that takes long on the line: small packets have measured a round trip of 1 ms at
// 115200 baud, then a 1021-byte packet (89 ms on the line) must not be resent during its own
// transmission; the floor holds three of its frame times.
class SlowLineTest : public AdaptiveLinkTest {
 protected:
  void SetUp() override {
    baud_ = 115200;
    AdaptiveLinkTest::SetUp();
  }
};

TEST_F(SlowLineTest, FloorCoversAFewFrameTimesOfTheLargestFrame) {
  uint8_t tag = 0;
  for (int i = 0; i < 30; ++i)
    Exchange(++tag, 1);
  PostReliable(std::vector<uint8_t>(1021, ++tag));
  sim::RunUntil([&] { return Written(tag).size() >= 2; }, 2 * ACK_TIMEOUT_MS);
  const std::vector<Frame> writes = Written(tag);
  ASSERT_GE(writes.size(), 2u);
  const uint64_t frameMs = (1021 + 6) * 10 * 1000 / 115200;
  EXPECT_GE(writes[1].time - writes[0].time, 3 * frameMs);
}

// Consecutive expiries double the time up to the fixed 500 ms; after the twentieth
// retransmission the next expiry resets the link, with the in-band event before the broadcast
// as in the fixed mode, and no later than the fixed mode's 10.5 s.
TEST_F(AdaptiveLinkTest, BacksOffToTheCeilingThenTheLimitResetsTheLink) {
  uint8_t tag = 0;
  for (int i = 0; i < 30; ++i)
    Exchange(++tag, 4);
  const uint64_t first = sim::Now();
  const std::vector<uint64_t> resends = LostPacketResends(++tag, 11000);
  ASSERT_EQ(resends.size(), MAX_RETRANSMISSIONS);
  uint64_t previousGap = resends[0];
  EXPECT_LT(previousGap, 50u);
  for (size_t i = 1; i < resends.size(); ++i) {
    const uint64_t gap = resends[i] - resends[i - 1];
    EXPECT_EQ(gap, std::min<uint64_t>(2 * previousGap, ACK_TIMEOUT_MS)) << i;
    previousGap = gap;
  }
  // The reset comes one more (ceiling) interval after the last write.
  const uint64_t lastWrite = Written(tag).back().time;
  const std::vector<Delivered> d = Deliveries();
  ASSERT_EQ(d.size(), 1u);  // the link-lost event
  EXPECT_EQ(d[0].bytes[1], 0xFF);
  EXPECT_EQ(d[0].time, lastWrite + previousGap);
  EXPECT_TRUE(d[0].linkDown);
  EXPECT_EQ(d[0].messages, 0u);  // before the broadcast
  const std::vector<sim::Message> notices = sim::Messages();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].time, d[0].time);
  EXPECT_LE(notices[0].time - first, (MAX_RETRANSMISSIONS + 1) * uint64_t{ACK_TIMEOUT_MS});
  EXPECT_EQ(linkLayer.leState, LE_SHY);
}

}  // namespace
}  // namespace linktest

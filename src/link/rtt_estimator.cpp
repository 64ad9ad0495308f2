/*
 * Samples and expiries only update the caller's record; the time-out is worked out from that
 * record afresh at each request, with the floor passed in.
 */
#include "link/rtt_estimator.h"

#include <algorithm>

namespace {

// Beyond this many doublings every time-out is at the ceiling anyway.
constexpr uint8_t kMaxBackoff = 16;
constexpr uint32_t kUnknownRate = 57600;

}  // namespace

void RttReset(RttEstimator* rtt) {
  *rtt = RttEstimator{};
}

void RttAddSample(RttEstimator* rtt, uint32_t sampleUs) {
  // Zero in smoothedUs means no sample yet, so a sample of 0 counts as 1.
  const uint32_t sample = std::max<uint32_t>(sampleUs, 1);
  if (rtt->smoothedUs == 0) {
    rtt->smoothedUs = sample;
    rtt->variationUs = sample / 2;
  } else {
    const uint32_t deviation =
        sample > rtt->smoothedUs ? sample - rtt->smoothedUs : rtt->smoothedUs - sample;
    // The variation first: it measures the sample against the old smoothed value.
    rtt->variationUs = static_cast<uint32_t>((3ull * rtt->variationUs + deviation) / 4);
    // From smoothed 8000 and variation 4000, a sample of 16000 gives variation 5000 and smoothed
    // 9000.
    rtt->smoothedUs = static_cast<uint32_t>((7ull * rtt->smoothedUs + sample) / 8);
  }
  rtt->backoff = 0;
}

void RttBackOff(RttEstimator* rtt) {
  if (rtt->backoff < kMaxBackoff) ++rtt->backoff;
}

uint32_t RttTimeoutMs(const RttEstimator* rtt, uint32_t floorUs, uint32_t ceilingMs) {
  if (rtt->smoothedUs == 0) return ceilingMs;
  const uint64_t spread = std::max<uint64_t>(RTT_GRANULARITY_US, 4ull * rtt->variationUs);
  uint64_t us = std::max<uint64_t>(rtt->smoothedUs + spread, floorUs);
  // The value is below 2^35 here, so even 16 doublings fit in 64 bits.
  us <<= rtt->backoff;
  const uint64_t ms = (us + 999) / 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, ceilingMs));
}

uint32_t RttFloorUs(uint32_t frameBytes, uint32_t bitsPerSecond, uint32_t bitsPerChar) {
  const uint64_t rate = bitsPerSecond != 0 ? bitsPerSecond : kUnknownRate;
  // 251 bytes at 115200 with 10 bits per character give 65364; at 3000000 they give 2510, which
  // the clamp raises to 4000.
  const uint64_t us = RTT_FLOOR_FRAMES * uint64_t{frameBytes} * bitsPerChar * 1000000u / rate;
  return static_cast<uint32_t>(std::clamp<uint64_t>(us, RTT_MIN_FLOOR_US, UINT32_MAX));
}

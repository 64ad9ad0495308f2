// The adaptive retransmission time of "$WAckT": a smoothed acknowledgement round trip and its
// variation (gains 1/8 and 1/4, time-out = smoothed + 4 x variation, as TCP's), kept between a
// floor of a few frame times at the line rate and the fixed 500 ms, doubled at every expiry
// until a new sample comes. Pure arithmetic on the caller's record; any thread.
#pragma once

#include <cstdint>

struct RttEstimator {
  uint32_t smoothedUs;   // 0 until the first sample
  uint32_t variationUs;  // mean deviation of the samples
  uint8_t backoff;       // expiries since the last sample: doublings of the time-out
};

// How many frame times the floor holds: our two frames of the window on the line ahead of the
// acknowledgement, and one frame of the peer's that its acknowledgement may wait behind.
constexpr uint32_t RTT_FLOOR_FRAMES = 3;
// Below this no floor goes: the timers count whole milliseconds, and the threads that carry an
// acknowledgement on a busy host wake late now and then (at 2 ms the benchmark saw spurious
// retransmissions of 251-byte frames at 3 Mbaud).
constexpr uint32_t RTT_MIN_FLOOR_US = 4000;
// The granularity term of the time-out: one timer tick.
constexpr uint32_t RTT_GRANULARITY_US = 1000;

void RttReset(RttEstimator* rtt);
// One round trip of a packet acknowledged after its only transmission. Ends any back-off.
void RttAddSample(RttEstimator* rtt, uint32_t sampleUs);
// An expiry: the next time-out is twice the last, up to the ceiling.
void RttBackOff(RttEstimator* rtt);
// The time-out in whole milliseconds (rounded up): the ceiling before the first sample, else
// smoothed + max(granularity, 4 x variation), at least `floorUs`, doubled per back-off, at most
// `ceilingMs`.
uint32_t RttTimeoutMs(const RttEstimator* rtt, uint32_t floorUs, uint32_t ceilingMs);
// RTT_FLOOR_FRAMES times the line time of a `frameBytes` frame at `bitsPerSecond` with
// `bitsPerChar` bits per character (start, data, parity, stop), at least RTT_MIN_FLOOR_US. An
// unknown rate (0) counts as 57600, the slowest default.
uint32_t RttFloorUs(uint32_t frameBytes, uint32_t bitsPerSecond, uint32_t bitsPerChar);

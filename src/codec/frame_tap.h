// The frame tap (BcspSetFrameTap): what the transport sends and decodes, shown to a trace
// tool. Without a tap it costs one atomic load per frame.
//
// The function and its context are set together, and a call sees the pair of one setting.
// A change waits for the calls already made to the previous tap, so a host may free that
// tap's context once BcspSetFrameTap has returned; from inside a tap the change is refused.
#pragma once

#include <atomic>
#include <cstdint>

#include "bcsp/bcsp.h"

// True while a tap is set; a hint for the callers, which skip the work of a call without one.
extern std::atomic<bool> frameTapSet;

// Calls the tap, if one is set, with the context of the same setting.
void CallFrameTap(int32_t direction, const uint8_t* frame, uint32_t length, int32_t status);

inline bool FrameTapSet() {
  return frameTapSet.load(std::memory_order_acquire);
}

inline void TapFrame(int32_t direction, const uint8_t* frame, uint32_t length, int32_t status) {
  if (FrameTapSet()) CallFrameTap(direction, frame, length, status);
}

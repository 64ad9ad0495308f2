// The frame tap (BcspSetFrameTap): what the transport sends and decodes, shown to a trace
// tool. Without a tap it costs one atomic load per frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "bcsp/bcsp.h"

extern std::atomic<BcspFrameTapFn> frameTapFn;
extern std::atomic<void*> frameTapContext;

inline void TapFrame(int32_t direction, const uint8_t* frame, uint32_t length, int32_t status) {
  const BcspFrameTapFn fn = frameTapFn.load(std::memory_order_acquire);
  if (fn != nullptr)
    fn(frameTapContext.load(std::memory_order_acquire), direction, frame, length, status);
}

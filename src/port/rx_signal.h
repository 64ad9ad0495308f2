// The Rx thread's start and end signal (rxSignal), shared by the port's open and close and
// the Rx thread. The close waits for the end only up to 3000 ms, so it cannot know that the
// thread is done with the event: whichever of the two lets go last releases it.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/platform.h"

struct RxSignal {
  PlatEvent event;
  std::atomic<uint8_t> holders;  // the port (until its close) and the Rx thread, if started
};

// Creates the record with its event, held by the port alone; none when out of memory or
// events.
RxSignal* RxSignalCreate();
// True while the Rx thread still holds its share, that is, has not ended yet.
bool RxSignalThreadHolds(const RxSignal* signal);
// Drops one holder; the last one releases the event and the record. None does nothing.
void RxSignalRelease(RxSignal* signal);

// The record of the current open, for the Rx thread to take when it starts.
extern std::atomic<RxSignal*> currentRxSignal;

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

// The record of the current open (the port's share), none while no port is open.
extern std::atomic<RxSignal*> currentRxSignal;
// The Rx thread's share of that record until the thread takes it (exchange with none) as it
// starts. A thread that never got to run before the close leaves it here, and the close
// drops it: a late thread then finds none and ends without touching anything (or, after a
// new open, takes that open's share and serves it as its own Rx thread would; the counts
// stay balanced either way).
extern std::atomic<RxSignal*> rxThreadShare;

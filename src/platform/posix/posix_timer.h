// Test access to the one-shot timers of the POSIX backend.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bcsp_posix {

// The identifier that the next PlatTimerSet tries first (it still skips 0 and the ids of
// pending timers). Lets a test reach the wrap-around of the 32-bit ids.
void SetNextTimerIdForTest(uint32_t id);

struct TimerCounts {
  uint64_t wakeups;      // times the timer thread has returned from a wait
  size_t queueCapacity;  // pending timers the queue holds without allocating
  size_t pending;        // timers armed and not yet begun or cancelled
  bool asleep;           // the timer thread is waiting (for a deadline or for work)
};
TimerCounts TimerCountsForTest();

}  // namespace bcsp_posix

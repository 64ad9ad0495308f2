// The one-shot timers of the Win32 backend: what the serial device holds, and test access.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bcsp_win32 {

// While held (an open serial device holds it), the timer thread stays when nothing is pending;
// once nothing holds it and nothing is pending, it ends and gives back its resources. The last
// release waits for that end unless it is called on the timer thread.
void TimerServiceHold();
void TimerServiceRelease();

// The identifier that the next PlatTimerSet tries first (it still skips 0 and the ids of
// pending timers). Lets a test reach the wrap-around of the 32-bit ids.
void SetNextTimerIdForTest(uint32_t id);

struct TimerCounts {
  uint32_t threadId;  // the thread that runs every expiry; 0 while none runs
  size_t pending;     // timers armed and not yet begun or cancelled
  uint32_t period;    // the timer resolution raised while the thread runs (ms); 0 for none
};
TimerCounts TimerCountsForTest();

}  // namespace bcsp_win32

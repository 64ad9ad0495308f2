// Test access to the one-shot timers of the Win32 backend.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bcsp_win32 {

// The identifier that the next PlatTimerSet tries first (it still skips 0 and the ids of
// pending timers). Lets a test reach the wrap-around of the 32-bit ids.
void SetNextTimerIdForTest(uint32_t id);

struct TimerCounts {
  uint32_t threadId;  // the thread that runs every expiry; 0 until the first timer is armed
  size_t pending;     // timers armed and not yet begun or cancelled
  size_t multimedia;  // WinMM one-shots armed and not yet delivered
  uint64_t refusals;  // armings WinMM refused, after which the thread bounded its own wait
};
TimerCounts TimerCountsForTest();

}  // namespace bcsp_win32

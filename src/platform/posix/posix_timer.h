// Test access to the one-shot timers of the POSIX backend.
#pragma once

#include <cstdint>

namespace bcsp_posix {

// The identifier that the next timeSetEvent tries first (it still skips 0 and the ids of
// pending timers). Lets a test reach the wrap-around of the 32-bit ids.
void SetNextTimerIdForTest(uint32_t id);

}  // namespace bcsp_posix

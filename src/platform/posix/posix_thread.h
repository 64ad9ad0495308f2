// What the POSIX backend does with the 0..255 thread priorities, and what it applied, for
// tests and tools. The mapping itself is described in thread.cpp.
#pragma once

#include "support/platform.h"

namespace bcsp_posix {

// The Linux scheduling that one priority value stands for.
struct PriorityMapping {
  int policy;      // SCHED_FIFO or SCHED_OTHER
  int rtPriority;  // 1..99 for SCHED_FIFO, 0 for SCHED_OTHER
  // SCHED_OTHER: the nice value to apply. SCHED_FIFO: the nice value used instead when the
  // process may not use real-time scheduling.
  int nice;
};

// `priority` must lie in 0..255; other values give {SCHED_OTHER, 0, 0}.
PriorityMapping MapPriority(int priority);

// What the kernel reports for a thread right now.
struct AppliedSchedule {
  int policy;      // SCHED_FIFO, SCHED_OTHER, ...
  int rtPriority;  // the real-time priority, 0 for the normal policies
  int nice;        // the thread's own nice value
};

// False when the thread is none or has already ended (then *out is untouched).
bool ReadThreadSchedule(PlatThread thread, AppliedSchedule* out);

}  // namespace bcsp_posix

// What the Win32 backend does with the 0..255 thread priorities, for tests and tools. The
// table and its reasons are in thread.cpp.
#pragma once

namespace bcsp_win32 {

// The thread priority level (THREAD_PRIORITY_HIGHEST, ...) within the process's priority
// class that `priority` stands for; THREAD_PRIORITY_ERROR_RETURN outside 0..255.
int MapPriority(int priority);

}  // namespace bcsp_win32

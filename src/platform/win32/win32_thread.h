// What the Win32 backend does with the 0..255 thread priorities, for tests and tools. The
// table and its reasons are in thread.cpp.
#pragma once

#include "platform/win32/win32_internal.h"

namespace bcsp_win32 {

// A thread that runs this module's code holds a reference to the module from before it starts
// to its very end, so a host's FreeLibrary never unmaps code a thread of ours still runs:
// HoldThisModule in the creating thread (nullptr when it cannot), and the thread ends through
// EndThreadAndReleaseModule; a thread that was not created gives its reference back with
// FreeLibrary.
HMODULE HoldThisModule();
[[noreturn]] void EndThreadAndReleaseModule(DWORD exitCode);

// The thread priority level (THREAD_PRIORITY_HIGHEST, ...) within the process's priority
// class that `priority` stands for; THREAD_PRIORITY_ERROR_RETURN outside 0..255.
int MapPriority(int priority);

}  // namespace bcsp_win32

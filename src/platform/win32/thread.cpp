// Threads, priorities, sleep and the last-error code on Win32.
//
// A PlatThread is the handle CreateThread returns. The new thread enters a trampoline that
// calls the seam's argument-less proc and ends with its result as exit code, giving back the
// reference to this module it holds from its creation on (win32_thread.h). The handle keeps
// the thread object alive until PlatThreadClose, so a priority change never reaches another
// thread, even after this one has ended. CreateThread (not _beginthreadex) is enough: the C
// runtime DLL sets up its per-thread data on first use and frees it as the thread ends.
//
// Priorities, 0..255 with a smaller number more urgent. On the platform the system was
// written for, 0..247 is the band above every application thread and 248..255 are the eight
// application levels, 251 being normal. On the desktop the transport stays in the process's
// priority class and uses only the levels around normal:
//
//   0..127    THREAD_PRIORITY_HIGHEST       the default 100 of the Rx and FSM threads
//   128..250  THREAD_PRIORITY_ABOVE_NORMAL  the SCO value 151 (less urgent than 100)
//   251       THREAD_PRIORITY_NORMAL
//   252       THREAD_PRIORITY_BELOW_NORMAL
//   253..254  THREAD_PRIORITY_LOWEST
//   255       THREAD_PRIORITY_IDLE
//
// The band 0..247 takes the two levels above normal, split in the middle, so the default and
// the SCO value stay apart and in their order, and both stay above the host's normal threads
// as they did on the original platform. 248..250 cannot go above 128..247 without breaking the
// order and share its level. THREAD_PRIORITY_TIME_CRITICAL is never used: the FSM thread runs
// the host's callbacks, and one that spins at time-critical level starves every normal thread
// of the machine's cores; a real-time priority class is process-wide and the host's choice.
#include <new>

#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_thread.h"
#include "support/platform.h"

namespace {

HANDLE HandleOf(PlatThread thread) {
  return reinterpret_cast<HANDLE>(thread);
}

DWORD WINAPI Trampoline(LPVOID arg) {
  const auto proc = reinterpret_cast<PlatThreadProc>(reinterpret_cast<uintptr_t>(arg));
  bcsp_win32::EndThreadAndReleaseModule(proc());
}

}  // namespace

namespace bcsp_win32 {

HMODULE HoldThisModule() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&HoldThisModule), &self)) {
    return nullptr;
  }
  return self;
}

#ifndef _WIN64
// 32-bit only: the compiler's DWARF-2 unwinder, linked in statically, registers the module's
// unwind tables as it loads under a lock that it makes with CreateSemaphore, and never closes
// that semaphore when it deregisters them at unload: one handle for every load. So the module
// keeps itself loaded from its first load on, and a host that loads and frees it again and
// again pays the handle once. (A 64-bit build unwinds through the system's tables and unloads.)
[[maybe_unused]] const bool pinnedAtLoad = [] {
  HMODULE self = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&HoldThisModule), &self) != FALSE;
}();
#endif

void EndThreadAndReleaseModule(DWORD exitCode) {
  HMODULE self = nullptr;
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&HoldThisModule), &self)) {
    FreeLibraryAndExitThread(self, exitCode);
  }
  ExitThread(exitCode);
}

int MapPriority(int priority) {
  if (priority < 0 || priority > 255) return THREAD_PRIORITY_ERROR_RETURN;
  if (priority <= 127) return THREAD_PRIORITY_HIGHEST;
  if (priority <= 250) return THREAD_PRIORITY_ABOVE_NORMAL;
  if (priority == 251) return THREAD_PRIORITY_NORMAL;
  if (priority == 252) return THREAD_PRIORITY_BELOW_NORMAL;
  if (priority <= 254) return THREAD_PRIORITY_LOWEST;
  return THREAD_PRIORITY_IDLE;
}

}  // namespace bcsp_win32

PlatThread PlatThreadCreate(PlatThreadProc proc) {
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE self = bcsp_win32::HoldThisModule();
  if (self == nullptr) return nullptr;  // last error set
  void* arg = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(proc));
  HANDLE thread = CreateThread(nullptr, 0, Trampoline, arg, 0, nullptr);
  if (thread == nullptr) {
    const DWORD err = GetLastError();
    FreeLibrary(self);
    SetLastError(err);
  }
  return reinterpret_cast<PlatThread>(thread);
}

int PlatThreadSetPriority(PlatThread thread, int priority) {
  const int level = bcsp_win32::MapPriority(priority);
  if (thread == nullptr || level == THREAD_PRIORITY_ERROR_RETURN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // An ended thread accepts a new priority on its handle, but nothing was applied to a
  // running thread: answered 0, as the seam's callers expect for a thread that is ending.
  if (WaitForSingleObject(HandleOf(thread), 0) == WAIT_OBJECT_0) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return 0;
  }
  return SetThreadPriority(HandleOf(thread), level) ? 1 : 0;
}

void PlatThreadClose(PlatThread thread) {
  if (thread != nullptr) CloseHandle(HandleOf(thread));
}

void PlatSleep(uint32_t ms) {
  Sleep(bcsp_win32::BoundedMs(ms));
}

uint64_t PlatMonotonicUs() {
  LARGE_INTEGER now;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  const uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
  // Split so that the product cannot overflow for centuries of uptime.
  return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
}

// The thread's Win32 last-error code: every service of this backend leaves its failure there,
// as the Win32 calls themselves do.
uint32_t PlatGetLastError() {
  return GetLastError();
}

void PlatSetLastError(uint32_t code) {
  SetLastError(code);
}

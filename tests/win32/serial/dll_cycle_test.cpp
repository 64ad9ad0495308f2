// bcsp.dll as a Windows host loads it: LoadLibrary and GetProcAddress, no import library, a
// port opened against the controller emulator (wine_com_driver --peer emulator:...) and closed,
// then FreeLibrary. After the first cycle the process has the threads it had before the load
// (the transport's and the timer thread are gone), and after all of them the threads and, but for
// a few, the handles it had after the first; the port handle is the device's each time, and the
// 64-bit DLL is unloaded once its last thread has ended (the 32-bit one stays, see
// src/platform/win32/thread.cpp). BCSP_TEST_COM names the port; BCSP_DLL_CYCLES
// the number of cycles after the first (100 by default).
#include <windows.h>
// After <windows.h>, whose types it uses.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using OpenFn = uintptr_t (*)(char*);
using CloseFn = int32_t (*)(uintptr_t);

struct Counts {
  DWORD threads = 0;
  DWORD handles = 0;
};

// Open handle values of the process, probed one by one: Wine's GetProcessHandleCount answers 0.
DWORD HandleCount() {
  DWORD count = 0;
  DWORD flags = 0;
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    count += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
  }
  return count;
}

Counts Now() {
  Counts c;
  c.handles = HandleCount();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++c.threads;
  }
  CloseHandle(snap);
  return c;
}

// The transport's threads end just after the close returns: waited for, against a hang only.
template <typename Done>
bool Eventually(Done done) {
  const ULONGLONG end = GetTickCount64() + 10000;
  while (GetTickCount64() < end) {
    if (done()) return true;
    Sleep(10);
  }
  return done();
}

// One host's cycle; what went wrong, or empty.
std::string Cycle(const std::string& port) {
  HMODULE dll = LoadLibraryW(L"bcsp.dll");
  if (dll == nullptr) return "LoadLibrary failed: " + std::to_string(GetLastError());
  const auto open =
      reinterpret_cast<OpenFn>(reinterpret_cast<void*>(GetProcAddress(dll, "OpenCommPort")));
  const auto close =
      reinterpret_cast<CloseFn>(reinterpret_cast<void*>(GetProcAddress(dll, "CloseCommPort")));
  std::string fault;
  if (open == nullptr || close == nullptr) {
    fault = "exports missing";
  } else {
    std::vector<char> name(port.begin(), port.end());
    name.push_back('\0');
    const uintptr_t handle = open(name.data());
    if (handle == 0) fault = "the link did not come up";
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (handle != 0 && !GetCommState(reinterpret_cast<HANDLE>(handle), &dcb)) {
      fault = "the port handle is not the device's";
    }
    close(0);
  }
  FreeLibrary(dll);
#ifdef _WIN64
  // The transport's threads hold the module until they have ended, just after the close.
  if (fault.empty() && !Eventually([] { return GetModuleHandleW(L"bcsp.dll") == nullptr; }))
    fault = "bcsp.dll stays loaded after FreeLibrary";
#else
  // The 32-bit DLL keeps itself loaded from its first load (src/platform/win32/thread.cpp).
  if (fault.empty() && GetModuleHandleW(L"bcsp.dll") == nullptr)
    fault = "the 32-bit bcsp.dll was unloaded, so each load costs the unwinder's semaphore";
#endif
  return fault;
}

TEST(Win32DllCycle, LoadOpenCloseFreeGivesBackEveryThreadAndHandle) {
  const char* com = std::getenv("BCSP_TEST_COM");
  if (com == nullptr) GTEST_SKIP() << "BCSP_TEST_COM is not set (run through wine_com_driver)";
  const char* cycles = std::getenv("BCSP_DLL_CYCLES");
  const int count = cycles != nullptr ? std::atoi(cycles) : 100;
  // The system DLLs bcsp.dll uses stay loaded, as a host's would: what they keep once is
  // theirs, not a leak of ours.
  for (const wchar_t* dll : {L"winmm.dll", L"user32.dll", L"advapi32.dll"})
    ASSERT_NE(LoadLibraryW(dll), nullptr);
  const Counts before = Now();
  ASSERT_EQ(Cycle(com), "");
  Counts first = Now();
  EXPECT_TRUE(Eventually([&] { return (first = Now()).threads == before.threads; }))
      << first.threads << " threads, " << before.threads << " before the first load";
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(Cycle(com), "") << "cycle " << i;
  }
  // A few handles of slack: under Wine one goes now and then over a hundred cycles (the DLL
  // from before the port handle and the timers changed shows the same), while a leak per cycle,
  // such as a handle per load, is well past it.
  constexpr DWORD kSlack = 4;
  Counts after = Now();
  EXPECT_TRUE(Eventually([&] {
    after = Now();
    return after.threads == first.threads && after.handles <= first.handles + kSlack;
  })) << "after "
      << count << " cycles: " << after.threads << " threads and " << after.handles
      << " handles; after the first: " << first.threads << " and " << first.handles;
  RecordProperty("cycles", count);
}

}  // namespace

// Runs one disabled test case of this program in a child process, with its standard error
// captured (or absent), for the cases that depend on what a process starts with: debug output
// to standard error, and diagnostics printed while the registry falls back.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace win32_test {

struct ChildResult {
  bool started = false;
  DWORD exitCode = 0;     // GoogleTest's: 0 when every assertion of the case held
  std::string errorText;  // what the child wrote to its standard error
};

enum class ChildStderr { Pipe, None };

// Runs `testName` (a DISABLED_ case, "Suite.DISABLED_Case") of this program in a new process
// and waits at most 30 s for it.
inline ChildResult RunChildCase(const std::wstring& testName, ChildStderr stderrKind) {
  ChildResult result;
  wchar_t exe[MAX_PATH];
  if (GetModuleFileNameW(nullptr, exe, MAX_PATH) == 0) return result;
  std::wstring command =
      L"\"" + std::wstring(exe) + L"\" --gtest_also_run_disabled_tests --gtest_filter=" + testName;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (stderrKind == ChildStderr::Pipe) {
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = writeEnd;  // nullptr: started without standard error
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  if (writeEnd != nullptr) CloseHandle(writeEnd);  // the child holds its own copy
  if (!created) {
    if (readEnd != nullptr) CloseHandle(readEnd);
    return result;
  }
  result.started = true;
  if (readEnd != nullptr) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      result.errorText.append(buffer, got);
    }
    CloseHandle(readEnd);
  }
  if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, 5000);
  }
  GetExitCodeProcess(process.hProcess, &result.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

// Runs `testName` as above under this process as its debugger, with no standard error, and
// returns the strings the child passed to OutputDebugString (empty when it could not start).
inline std::vector<std::wstring> DebugStringsOfChildCase(const std::wstring& testName,
                                                         DWORD* exitCode) {
  std::vector<std::wstring> strings;
  wchar_t exe[MAX_PATH];
  if (GetModuleFileNameW(nullptr, exe, MAX_PATH) == 0) return strings;
  std::wstring command =
      L"\"" + std::wstring(exe) + L"\" --gtest_also_run_disabled_tests --gtest_filter=" + testName;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                      nullptr, nullptr, &startup, &process)) {
    return strings;
  }
  bool firstBreakpoint = true;
  for (;;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, 30000)) {
      TerminateProcess(process.hProcess, 99);
      break;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr)
          CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        // The loader's breakpoint is the debugger's; anything else is the child's own.
        if (!(firstBreakpoint &&
              event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT)) {
          status = DBG_EXCEPTION_NOT_HANDLED;
        }
        firstBreakpoint = false;
        break;
      case OUTPUT_DEBUG_STRING_EVENT: {
        const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
        const size_t unit = info.fUnicode ? sizeof(wchar_t) : 1;
        std::string bytes(info.nDebugStringLength * unit, '\0');
        SIZE_T got = 0;
        ReadProcessMemory(process.hProcess, info.lpDebugStringData, bytes.data(), bytes.size(),
                          &got);
        bytes.resize(got);
        std::wstring text;
        if (info.fUnicode) {
          text.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / unit);
        } else {
          text.assign(bytes.begin(), bytes.end());  // the tests' strings are ASCII
        }
        while (!text.empty() && text.back() == L'\0')
          text.pop_back();
        strings.push_back(text);
        break;
      }
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      *exitCode = event.u.ExitProcess.dwExitCode;
      break;
    }
  }
  WaitForSingleObject(process.hProcess, 5000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return strings;
}

}  // namespace win32_test

// Debug output of the Win32 backend: what reaches standard error, in child processes that
// start with it piped to the test or without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/win32_internal.h"
#include "support/platform.h"
#include "win32_child.h"

namespace {

using win32_test::ChildStderr;
using win32_test::RunChildCase;

// The seam's two conversions, a non-ASCII character and one beyond the 16-bit plane, whose
// surrogate pair must arrive as one UTF-8 sequence.
void WriteTheLine() {
  PlatDebugOutput(L"[QEL BCSP]WARNING : Write UART fail (0x%08x) on %s.\r\n", 0x1Fu,
                  L"COM\u00e9\U0001F600");
}
const char kTheLine[] =
    "[QEL BCSP]WARNING : Write UART fail (0x0000001f) on COM\xc3\xa9\xf0\x9f\x98\x80.\r\n";

HANDLE CreateScratchFile(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  const std::wstring path = std::wstring(dir) + name;
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

TEST(Win32DebugChild, DISABLED_WritesAndKeepsTheLastError) {
  SetLastError(1234);
  WriteTheLine();
  EXPECT_EQ(GetLastError(), 1234u);
  PlatDebugOutput(nullptr);  // no format: nothing
  PlatDebugOutput(L"%s|%u|%d|%%|%q\r\n", static_cast<const wchar_t*>(nullptr), 7u, -3);
}

// A host closes its standard error; the next file it opens may get the same handle value.
TEST(Win32DebugChild, DISABLED_StandardErrorClosedByTheHost) {
  ASSERT_TRUE(CloseHandle(GetStdHandle(STD_ERROR_HANDLE)));
  HANDLE file = CreateScratchFile(L"bcsp-debug-closed.tmp");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  SetLastError(77);
  WriteTheLine();
  EXPECT_EQ(GetLastError(), 77u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 0);  // the host's file got nothing
  CloseHandle(file);
}

// Started without standard error: a handle set later is the host's, not a debug channel.
TEST(Win32DebugChild, DISABLED_StartedWithoutStandardError) {
  HANDLE file = CreateScratchFile(L"bcsp-debug-none.tmp");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_ERROR_HANDLE, file);
  SetLastError(88);
  WriteTheLine();
  EXPECT_EQ(GetLastError(), 88u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 0);
  CloseHandle(file);
}

TEST(Win32DebugChild, DISABLED_WritesToTheDebugger) {
  PlatDebugOutput(L"[QEL BCSP]ERROR : Open of %s failed (0x%08x).\r\n", L"COM7", 2u);
}

TEST(Win32Debug, LinesGoToTheDebugChannel) {
  DWORD exitCode = 99;
  const std::vector<std::wstring> strings = win32_test::DebugStringsOfChildCase(
      L"Win32DebugChild.DISABLED_WritesToTheDebugger", &exitCode);
  EXPECT_EQ(exitCode, 0u);
  size_t found = 0;
  for (const std::wstring& s : strings)
    found += s == L"[QEL BCSP]ERROR : Open of COM7 failed (0x00000002).\r\n" ? 1 : 0;
  EXPECT_EQ(found, 1u) << strings.size() << " debug strings";
}

TEST(Win32Debug, LinesGoToStandardErrorAsUtf8) {
  const auto child =
      RunChildCase(L"Win32DebugChild.DISABLED_WritesAndKeepsTheLastError", ChildStderr::Pipe);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u);
  EXPECT_EQ(child.errorText, std::string(kTheLine) + "(null)|7|-3|%|%q\r\n");
}

TEST(Win32Debug, AStandardErrorClosedLaterStillGetsTheTextAndNoOtherFileDoes) {
  const auto child =
      RunChildCase(L"Win32DebugChild.DISABLED_StandardErrorClosedByTheHost", ChildStderr::Pipe);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u);
  EXPECT_EQ(child.errorText, kTheLine);  // through the handle taken at load
}

TEST(Win32Debug, AProcessStartedWithoutStandardErrorWritesNowhere) {
  const auto child =
      RunChildCase(L"Win32DebugChild.DISABLED_StartedWithoutStandardError", ChildStderr::None);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u);
}

}  // namespace

// The registry of the Win32 backend, on the real (Wine prefix's) registry. Each case works
// under a key of its own, removed afterwards from both roots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/win32_internal.h"
#include "support/platform.h"
#include "win32_child.h"

// After <windows.h>, whose types it uses.
#include <sddl.h>

namespace {

const std::wstring kTestRoot = L"SOFTWARE\\QEL Corporation\\Corvane\\Test";

// The key of this test case: unique per process and case, so parallel runs do not meet.
std::wstring CasePath(const char* leaf = nullptr) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info->name();
  if (name.rfind("DISABLED_", 0) == 0) name = name.substr(9);  // the child uses its parent's
  std::wstring path = kTestRoot + L"\\" + std::wstring(name.begin(), name.end());
  if (leaf != nullptr) path += L"\\" + std::wstring(leaf, leaf + strlen(leaf));
  return path;
}

// Sets the DACL of an existing machine key (the owner keeps the right to change it back).
bool SetMachineKeyDacl(const std::wstring& path, const wchar_t* sddl) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                                 nullptr) != 0;
  ok = ok && RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS;
  LocalFree(sd);
  RegCloseKey(key);
  return ok;
}

bool ReadDword(HKEY root, const std::wstring& path, const wchar_t* name, DWORD* value) {
  DWORD size = sizeof *value;
  return RegGetValueW(root, path.c_str(), name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr,
                      value, &size) == ERROR_SUCCESS;
}

class Win32Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!path_.empty()) {
      SetMachineKeyDacl(path_, L"D:(A;;KA;;;WD)");
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str());
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_WOW64_64KEY, 0);
      RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
      RegDeleteKeyW(HKEY_CURRENT_USER, path_.c_str());
    }
    if (key_ != 0) PlatRegCloseKey(key_);
  }
  PlatRegKey Open(const std::wstring& path) {
    path_ = path;
    PlatRegKey key = 0;
    EXPECT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, path.c_str(), &key));
    EXPECT_NE(key, 0u);
    return key;
  }
  std::wstring path_;
  PlatRegKey key_ = 0;
};

TEST_F(Win32Registry, CreatesTheKeyWithItsParentsAndKeepsADwordAcrossOpens) {
  const std::wstring path = CasePath("Deep\\Timeout");
  key_ = Open(path);
  ASSERT_TRUE(PlatRegSetDword(key_, L"ReadTotalTimeoutConstant", 500));
  PlatRegCloseKey(key_);
  key_ = 0;

  DWORD direct = 0;
  ASSERT_TRUE(ReadDword(HKEY_LOCAL_MACHINE, path, L"ReadTotalTimeoutConstant", &direct));
  EXPECT_EQ(direct, 500u);

  key_ = Open(path);
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  uint32_t type = 0;
  ASSERT_TRUE(PlatRegQueryValue(key_, L"readtotaltimeoutconstant", &type, data, &size));
  EXPECT_EQ(type, PLAT_REG_DWORD);
  EXPECT_EQ(size, 4u);
  uint32_t value = 0;
  memcpy(&value, data, sizeof value);
  EXPECT_EQ(value, 500u);
  path_ = CasePath();  // the tree of this case
}

// What the port's reading of a 4-byte value meets in a hand-edited registry.
struct StoredCase {
  const char* what;
  DWORD type;
  std::string bytes;
  bool fits;
  uint32_t size;  // on return: the data size, or the size needed
};

TEST_F(Win32Registry, QueryAnswersTheDataSizeOrTheSizeNeeded) {
  const StoredCase cases[] = {
      {"dword", REG_DWORD, std::string("\x2A\0\0\0", 4), true, 4},
      {"two bytes", REG_BINARY, std::string("\x05\x01", 2), true, 2},
      {"empty", REG_BINARY, std::string(), true, 0},
      {"text", REG_SZ, std::string("5\0000\0000\0\0\0", 8), false, 8},
      {"eight bytes", REG_BINARY, std::string("12345678"), false, 8},
  };
  const std::wstring path = CasePath();
  key_ = Open(path);
  HKEY raw = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &raw),
      ERROR_SUCCESS);
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name(c.what, c.what + strlen(c.what));
    ASSERT_EQ(
        RegSetValueExW(raw, name.c_str(), 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                       static_cast<DWORD>(c.bytes.size())),
        ERROR_SUCCESS);
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    uint32_t type = 0;
    EXPECT_EQ(PlatRegQueryValue(key_, name.c_str(), &type, data, &size), c.fits);
    EXPECT_EQ(size, c.size);
    if (c.fits) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), c.bytes);
    } else {
      EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_MORE_DATA));
    }
    // No buffer asks for the size alone; the type may be left out.
    size = 0;
    EXPECT_TRUE(PlatRegQueryValue(key_, name.c_str(), nullptr, nullptr, &size));
    EXPECT_EQ(size, c.bytes.size());
  }
  RegCloseKey(raw);
}

TEST_F(Win32Registry, AMissingValueFailsAndIsWrittenBackAsADword) {
  key_ = Open(CasePath());
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  EXPECT_FALSE(PlatRegQueryValue(key_, L"RxThread", nullptr, data, &size));
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(PlatRegSetDword(key_, L"RxThread", 100));
  ASSERT_TRUE(PlatRegSetDword(key_, L"RXTHREAD", 101));  // the same value, case aside
  size = sizeof data;
  uint32_t type = 0;
  ASSERT_TRUE(PlatRegQueryValue(key_, L"RxThread", &type, data, &size));
  EXPECT_EQ(type, PLAT_REG_DWORD);
  EXPECT_EQ(data[0], 101);
}

TEST_F(Win32Registry, QueryOrSetWritesTheFallbackOnlyWhenMissing) {
  key_ = Open(CasePath());
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  EXPECT_FALSE(PlatRegQueryOrSetDword(key_, L"RxThread", nullptr, data, &size, 100));
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  size = sizeof data;
  uint32_t type = 0;
  ASSERT_TRUE(PlatRegQueryOrSetDword(key_, L"RxThread", &type, data, &size, 7));
  EXPECT_EQ(type, PLAT_REG_DWORD);
  EXPECT_EQ(data[0], 100) << "a value present is read, not overwritten";
}

TEST(Win32RegistryArgs, OtherRootsNoKeyAndNoSizeAreRefused) {
  PlatRegKey key = 0x1234;
  EXPECT_FALSE(PlatRegCreateKey(0x80000001, L"SOFTWARE\\QEL Corporation", &key));
  EXPECT_EQ(key, 0u);
  EXPECT_FALSE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, nullptr, &key));
  EXPECT_FALSE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, L"SOFTWARE", nullptr));
  uint32_t size = 4;
  uint8_t data[4];
  EXPECT_FALSE(PlatRegQueryValue(0, L"RxThread", nullptr, data, &size));
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(PlatRegSetDword(0, L"RxThread", 1));
  PlatRegCloseKey(0);
}

// ----- a machine key the user may read but not write ----------------------------------------

// The child opens the locked key twice, as an open of the port opens its two keys, reads what
// the administrator set there and writes a default back.
TEST_F(Win32Registry, DISABLED_FallbackChild) {
  const std::wstring path = CasePath();
  for (int open = 0; open < 2; ++open) {
    PlatRegKey key = 0;
    ASSERT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, path.c_str(), &key));
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    ASSERT_TRUE(PlatRegQueryValue(key, L"RxThread", nullptr, data, &size));
    EXPECT_EQ(data[0], 7);  // the machine's value
    size = sizeof data;
    if (!PlatRegQueryValue(key, L"FSMThread", nullptr, data, &size)) {
      EXPECT_EQ(open, 0);  // written back by the first open
      EXPECT_TRUE(PlatRegSetDword(key, L"FSMThread", 100));
    } else {
      EXPECT_EQ(data[0], 100);
    }
    EXPECT_TRUE(PlatRegSetDword(key, L"RxThread", 9));  // lands in the user's key
    size = sizeof data;
    ASSERT_TRUE(PlatRegQueryValue(key, L"RxThread", nullptr, data, &size));
    EXPECT_EQ(data[0], 7);  // the machine's value still wins
    PlatRegCloseKey(key);
  }
}

TEST_F(Win32Registry, AReadOnlyMachineKeyFallsBackToTheUsersKeyWithOneWarning) {
  const std::wstring path = kTestRoot + L"\\FallbackChild";  // the child's CasePath()
  path_ = path;
  HKEY raw = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &raw, nullptr),
            ERROR_SUCCESS);
  const DWORD seven = 7;
  RegSetValueExW(raw, L"RxThread", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4);
  RegCloseKey(raw);
  // Everyone may read, nobody may write: what a user without elevation meets on Windows.
  ASSERT_TRUE(SetMachineKeyDacl(path, L"D:P(A;;KR;;;WD)"));
  HKEY denied = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &denied),
      ERROR_ACCESS_DENIED)
      << "the registry does not enforce the key's DACL; the fallback cannot be shown";

  const win32_test::ChildResult child = win32_test::RunChildCase(
      L"Win32Registry.DISABLED_FallbackChild", win32_test::ChildStderr::Pipe);
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u);
  const std::string warning =
      "[QEL BCSP]WARNING : Registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL "
      "Corporation\\Corvane\\Test\\FallbackChild cannot be written (0x00000005); "
      "HKEY_CURRENT_USER is used.\r\n";
  EXPECT_EQ(child.errorText, warning);

  DWORD value = 0;
  ASSERT_TRUE(ReadDword(HKEY_CURRENT_USER, path, L"FSMThread", &value));
  EXPECT_EQ(value, 100u);
  ASSERT_TRUE(ReadDword(HKEY_CURRENT_USER, path, L"RxThread", &value));
  EXPECT_EQ(value, 9u);
  ASSERT_TRUE(ReadDword(HKEY_LOCAL_MACHINE, path, L"RxThread", &value));
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(ReadDword(HKEY_LOCAL_MACHINE, path, L"FSMThread", &value));
}

}  // namespace

// The file-backed registry: a .reg text file named by BCSP_REGISTRY (or the XDG/HOME default)
// in a temporary directory.
#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/posix_fixture.h"
#include "support/platform.h"

namespace {

namespace fs = std::filesystem;
using porttest::ReadText;

// The path is given without its root, because PlatRegCreateKey takes the root as a separate
// argument. kTimeoutSection below spells the same key with the root, as the file's section header
// does. The two must change together: tests write the section by hand and then open it through
// this path.
constexpr wchar_t kTimeoutKey[] = L"SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout";
constexpr char kTimeoutSection[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout]";

// Makes the parent directories first, since the fixture's file lies in a subdirectory that nothing
// has created yet. Binary mode keeps \r\n as written, and the temporary stream closes at the end
// of the statement, so the text is in the file before the next registry call.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own directory and registry file, so no state carries over through the file.
// Keys opened through Open() are collected in keys_ and closed before the directory is removed.
class RegistryPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ASSERTs inside the helper only leave the helper; this wrapper makes SetUp stop as well.
    // The "nested" directory is not created here, so the first key creation has to make it.
    ASSERT_NO_FATAL_FAILURE(porttest::UseScratchRegistry("nested/registry.reg", &dir_, &file_));
  }
  void TearDown() override {
    // A test may have closed its key already, as ClosedKeyAndOtherRootsAreRefused does, so the
    // same handle can be closed a second time here.
    for (PlatRegKey key : keys_)
      PlatRegCloseKey(key);
    std::error_code ignored;
    // The overload with an error code does not throw for file system errors, so a failed cleanup
    // does not fail the test.
    fs::remove_all(dir_, ignored);
  }

  // Uses EXPECT because ASSERT needs a function returning void. After a failure the caller
  // therefore carries on with whatever key came back.
  PlatRegKey Open(const wchar_t* path = kTimeoutKey) {
    PlatRegKey key = 0;
    EXPECT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, path, &key));
    EXPECT_NE(key, 0u);
    keys_.push_back(key);
    return key;
  }

  // The value as 4 bytes, or false when the query fails.
  static bool QueryDword(PlatRegKey key, const wchar_t* name, uint32_t* value) {
    uint32_t type = 0;
    // The bytes are stored lowest first: 1000 is 0x3E8 and arrives as E8 03 00 00, giving 232 + 3
    // * 256. The top byte is widened to uint32_t before its shift so that a set high bit does not
    // land in the sign bit of an int.
    uint8_t data[4] = {};
    // Goes in as the room available and comes back as the length of the value.
    uint32_t size = sizeof data;
    if (!PlatRegQueryValue(key, name, &type, data, &size)) return false;
    EXPECT_EQ(type, PLAT_REG_DWORD);
    EXPECT_EQ(size, 4u);
    *value = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24);
    return true;
  }

  fs::path dir_;
  fs::path file_;
  std::vector<PlatRegKey> keys_;
};

TEST_F(RegistryPosixTest, CreatingAKeyMakesTheFileWithItsSection) {
  Open();
  EXPECT_EQ(ReadText(file_),
            std::string("Windows Registry Editor Version 5.00\n\n") + kTimeoutSection + "\n");
  const std::string before = ReadText(file_);
  // Differs from the first path in case and in the trailing backslash; neither may count as a
  // different key.
  Open(L"software\\qel corporation\\corvane\\drivers\\bcsp\\TIMEOUT\\");
  EXPECT_EQ(ReadText(file_), before) << "the same key in another case adds no section";
}

TEST_F(RegistryPosixTest, DwordIsSavedAndReadBackThroughEveryHandle) {
  const PlatRegKey key = Open();
  ASSERT_TRUE(PlatRegSetDword(key, L"ReadTotalTimeoutConstant", 1000));
  // Only the case of the name differs, so the file checked below must still hold one line, in the
  // spelling of the first call.
  ASSERT_TRUE(PlatRegSetDword(key, L"READTOTALTIMEOUTCONSTANT", 1000));  // same value, in place

  uint32_t value = 0;
  ASSERT_TRUE(QueryDword(key, L"ReadTotalTimeoutConstant", &value));
  EXPECT_EQ(value, 1000u);
  const PlatRegKey second = Open(L"SOFTWARE\\QEL CORPORATION\\Corvane\\Drivers\\BCSP\\timeout");
  ASSERT_TRUE(QueryDword(second, L"readtotaltimeoutconstant", &value));
  EXPECT_EQ(value, 1000u);

  EXPECT_EQ(ReadText(file_), std::string("Windows Registry Editor Version 5.00\n\n") +
                                 kTimeoutSection +
                                 "\n\"ReadTotalTimeoutConstant\"=dword:000003e8\n");
  // Saved by rename: only the file and its lock file remain.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

TEST_F(RegistryPosixTest, HandEditedFileKeepsItsLinesAndBrokenValueIsRepairedInPlace) {
  const std::string head = std::string(
                               "Windows Registry Editor Version 5.00\r\n"
                               "; maintained by hand\r\n"
                               "\r\n") +
                           kTimeoutSection +
                           "\r\n"
                           "\"Greeting\"=\"abcd\"\r\n"
                           "this line is damaged\r\n";
  const std::string tail =
      "\"Blob\"=hex:01,02\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Else]\r\n"
      "\"ReadIntervalTimeout\"=dword:00000007\r\n";
  // The letters zz are not hex digits, so this line names the value but gives no readable number.
  // It sits between head and tail so that the repair can be checked for position.
  WriteText(file_, head + "\"ReadTotalTimeoutConstant\"=dword:zz12\r\n" + tail);

  const PlatRegKey key = Open();
  uint32_t value = 0;
  // Cleared first so that the ENOENT below can only come from the query that follows.
  PlatSetLastError(0);
  EXPECT_FALSE(QueryDword(key, L"ReadTotalTimeoutConstant", &value));
  EXPECT_EQ(PlatGetLastError(), uint32_t{ENOENT});
  EXPECT_FALSE(QueryDword(key, L"ReadIntervalTimeout", &value)) << "belongs to another key";

  ASSERT_TRUE(PlatRegSetDword(key, L"ReadTotalTimeoutConstant", 500));
  // This name exists only under the Else section, so it must be added to the Timeout section and
  // leave the other line at 7.
  ASSERT_TRUE(PlatRegSetDword(key, L"ReadIntervalTimeout", 1));
  // The repaired line stays where it was (500 is 0x1f4), while the new one goes after the
  // section's last line and before the blank line. In tail the first \r\n\r\n is at index 16, the
  // end of the Blob text; adding 2 skips that line's own ending, so the remainder starts with the
  // blank line. New lines take the file's \r\n endings.
  EXPECT_EQ(ReadText(file_), head + "\"ReadTotalTimeoutConstant\"=dword:000001f4\r\n" +
                                 "\"Blob\"=hex:01,02\r\n" +
                                 "\"ReadIntervalTimeout\"=dword:00000001\r\n" +
                                 tail.substr(tail.find("\r\n\r\n") + 2));
  ASSERT_TRUE(QueryDword(key, L"ReadTotalTimeoutConstant", &value));
  EXPECT_EQ(value, 500u);
}

// The lock file cannot be made here, as in a directory the process may not write: a key the
// file already has still opens and reads; only a change fails.
TEST_F(RegistryPosixTest, ReadOnlyFileStillServesItsKeys) {
  WriteText(file_, std::string("Windows Registry Editor Version 5.00\n\n") + kTimeoutSection +
                       "\n\"ReadTotalTimeoutConstant\"=dword:000001f4\n");
  // A directory in the lock file's place cannot be opened for writing, even by a root user, whom
  // permission bits would not stop.
  fs::create_directory(file_.string() + ".lock");

  const PlatRegKey key = Open();
  uint32_t value = 0;
  ASSERT_TRUE(QueryDword(key, L"ReadTotalTimeoutConstant", &value));
  EXPECT_EQ(value, 500u);
  EXPECT_FALSE(PlatRegSetDword(key, L"ReadIntervalTimeout", 1));
  PlatRegKey other = 0;
  // Unlike the Timeout key, this one is not in the file yet, so creating it would need a write.
  EXPECT_FALSE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", &other));
}

TEST_F(RegistryPosixTest, HandEditsBetweenOpensAreSeen) {
  const PlatRegKey key = Open();
  ASSERT_TRUE(PlatRegSetDword(key, L"RxThread", 100));
  std::string text = ReadText(file_);
  // 100 was saved as 00000064; the replacement has the same eight digits. Had the text not been
  // found, replace would throw and fail the test.
  text.replace(text.find("00000064"), 8, "00000020");
  WriteText(file_, text);

  uint32_t value = 0;
  // Reads through a newly opened key; what the older handle would see is not checked.
  ASSERT_TRUE(QueryDword(Open(), L"RxThread", &value));
  EXPECT_EQ(value, 0x20u);
}

struct ValueCase {
  const char* name;
  const char* line;  // in the Timeout section; the value is named "V" unless the line says @
  // When false, the query must fail and the type and data of the case are not looked at.
  bool found;
  uint32_t type;
  std::vector<uint8_t> data;
};
// GoogleTest finds this by argument type and prints the label in place of the raw bytes of the
// struct.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistryValueTest : public RegistryPosixTest,
                          public ::testing::WithParamInterface<ValueCase> {};

TEST_P(RegistryValueTest, IsReadWithItsTypeAndBytes) {
  const ValueCase& c = GetParam();
  WriteText(file_, std::string("Windows Registry Editor Version 5.00\n\n") + kTimeoutSection +
                       "\n" + c.line + "\n");
  const PlatRegKey key = Open();
  // The line starting with @ holds the key's default value, which is asked for with an empty name.
  const wchar_t* name = c.line[0] == '@' ? L"" : L"V";
  uint32_t type = 0;
  // The filler differs from zero, so a terminator or zero byte that was reported but never written
  // would show up in the comparison.
  std::vector<uint8_t> data(64, 0xEE);
  uint32_t size = static_cast<uint32_t>(data.size());
  ASSERT_EQ(PlatRegQueryValue(key, name, &type, data.data(), &size), c.found);
  if (!c.found) return;
  EXPECT_EQ(type, c.type);
  // Cut to the reported size, so the comparison checks the length as well as the bytes.
  data.resize(size);
  EXPECT_EQ(data, c.data);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RegistryValueTest,
    ::testing::Values(
        ValueCase{"Dword", "\"V\"=dword:0000000A", true, PLAT_REG_DWORD, {0x0a, 0, 0, 0}},
        ValueCase{"ShortDword", "\"v\"=dword:1f", true, PLAT_REG_DWORD, {0x1f, 0, 0, 0}},
        ValueCase{"String",
                  "\"V\"=\"a\\\"b\\\\\"",
                  true,
                  PLAT_REG_SZ,
                  {'a', 0, '"', 0, 'b', 0, '\\', 0, 0, 0}},
        ValueCase{"Default", "@=\"x\"", true, PLAT_REG_SZ, {'x', 0, 0, 0}},
        ValueCase{"Binary", "\"V\"=hex:01,ff", true, PLAT_REG_BINARY, {0x01, 0xff}},
        ValueCase{"TypedHex", "\"V\"=hex(7):61,00,00,00", true, 7, {0x61, 0, 0, 0}},
        ValueCase{"ContinuedHex", "\"V\"=hex:01,02,\\\n  03", true, PLAT_REG_BINARY, {1, 2, 3}},
        ValueCase{"LastDuplicateWins",
                  "\"V\"=dword:1\n\"V\"=dword:2",
                  true,
                  PLAT_REG_DWORD,
                  {2, 0, 0, 0}},
        ValueCase{"DeletionMark", "\"V\"=-", false, 0, {}},
        ValueCase{"DwordTooLong", "\"V\"=dword:123456789", false, 0, {}},
        ValueCase{"DwordEmpty", "\"V\"=dword:", false, 0, {}},
        ValueCase{"BadHexByte", "\"V\"=hex:01,xyz", false, 0, {}},
        ValueCase{"UnterminatedString", "\"V\"=\"abc", false, 0, {}},
        ValueCase{"InDeletedSection",
                  "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\n\"V\"=dword:1",
                  false,
                  0,
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
  const char* name;
  // The size passed in, which need not match the real 16-byte buffer; it is what the query must
  // respect.
  uint32_t room;
  bool withBuffer;
  bool ok;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistrySizeTest : public RegistryPosixTest,
                         public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RegistrySizeTest, ReportsTheSizeNeeded) {
  WriteText(file_, std::string("Windows Registry Editor Version 5.00\n\n") + kTimeoutSection +
                       "\n\"Text\"=\"abcd\"\n");
  const PlatRegKey key = Open();
  uint8_t data[16] = {};
  uint32_t size = GetParam().room;
  uint32_t type = 0;
  PlatSetLastError(0);
  // Size and type must be filled in whether or not the call succeeds, so a caller can learn the
  // size from a failed call and try again.
  EXPECT_EQ(PlatRegQueryValue(key, L"Text", &type, GetParam().withBuffer ? data : nullptr, &size),
            GetParam().ok);
  EXPECT_EQ(size, 10u) << "four UTF-16 characters and the terminator";
  EXPECT_EQ(type, PLAT_REG_SZ);
  if (!GetParam().ok) {
    EXPECT_EQ(PlatGetLastError(), uint32_t{ERANGE});
  }
}

// "abcd" needs 4 * 2 + 2 = 10 bytes, so 9 fails and 10 succeeds. With no buffer the call only asks
// for the size, and a room of 0 is then no error.
INSTANTIATE_TEST_SUITE_P(Sizes, RegistrySizeTest,
                         ::testing::Values(SizeCase{"TooSmall", 4, true, false},
                                           SizeCase{"OneShort", 9, true, false},
                                           SizeCase{"Exact", 10, true, true},
                                           SizeCase{"SizeOnly", 0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LocationCase {
  const char* name;
  const char* xdg;   // relative to the temporary directory; nullptr: unset
  const char* home;  // likewise
  const char* expected;
};
void PrintTo(const LocationCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistryLocationTest : public RegistryPosixTest,
                             public ::testing::WithParamInterface<LocationCase> {};

TEST_P(RegistryLocationTest, FollowsTheEnvironment) {
  const LocationCase& c = GetParam();
  // SetUp has set this variable, and it would take precedence over the two locations tested here.
  unsetenv("BCSP_REGISTRY");
  auto put = [&](const char* variable, const char* value) {
    if (value == nullptr) {
      unsetenv(variable);
    } else if (value[0] == '/') {
      // Joined as strings because the path operator / would drop dir_ in front of a value that
      // starts with a slash.
      setenv(variable, (dir_.string() + value).c_str(), 1);
    } else {
      setenv(variable, value, 1);  // a relative path, as given
    }
  };
  put("XDG_CONFIG_HOME", c.xdg);
  put("HOME", c.home);
  Open();
  // Only the place is checked: opening the key must have created the file, along with its missing
  // directories.
  EXPECT_TRUE(fs::exists(dir_.string() + c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Environment, RegistryLocationTest,
    ::testing::Values(LocationCase{"XdgConfigHome", "/xdg", "/home", "/xdg/bcsp/registry.reg"},
                      LocationCase{"Home", nullptr, "/home", "/home/.config/bcsp/registry.reg"},
                      LocationCase{"RelativeXdgIsIgnored", "relative", "/home",
                                   "/home/.config/bcsp/registry.reg"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryPosixTest, ClosedKeyAndOtherRootsAreRefused) {
  const PlatRegKey key = Open();
  // The handle stays in keys_, and the calls below use it on purpose after its closing.
  PlatRegCloseKey(key);
  uint32_t value = 0;
  PlatSetLastError(0);
  EXPECT_FALSE(QueryDword(key, L"RxThread", &value));
  EXPECT_EQ(PlatGetLastError(), uint32_t{EBADF});
  EXPECT_FALSE(PlatRegSetDword(key, L"RxThread", 1));

  PlatRegKey other = 0;
  // The path is one that opens under PLAT_HKEY_LOCAL_MACHINE, so only the root can be the reason
  // for the refusal.
  EXPECT_FALSE(PlatRegCreateKey(0x80000001, kTimeoutKey, &other));
  EXPECT_EQ(other, 0u);
}

// Both threads change different values in the same file. If one saved a copy read before the
// other's change, that change would vanish, so reading and saving must be one step under the lock.
TEST_F(RegistryPosixTest, ConcurrentSetsLoseNoUpdate) {
  constexpr int kRounds = 20;
  auto writer = [&](const wchar_t* name) {
    PlatRegKey key = 0;
    // Each thread opens its own key directly, since Open() appends to keys_, which has no lock.
    ASSERT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key));
    for (int i = 1; i <= kRounds; ++i)
      EXPECT_TRUE(PlatRegSetDword(key, name, i));
    PlatRegCloseKey(key);
  };
  std::thread a(writer, L"A");
  std::thread b(writer, L"B");
  a.join();
  b.join();

  // Opened after both joins, so it reads the final file, where each name must hold its last round,
  // 20.
  const PlatRegKey key = Open();
  for (const wchar_t* name : {L"A", L"B"}) {
    uint32_t value = 0;
    ASSERT_TRUE(QueryDword(key, name, &value));
    EXPECT_EQ(value, uint32_t{kRounds});
  }
}

}  // namespace

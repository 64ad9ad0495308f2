// The file-backed registry: a .reg text file named by BCSP_REGISTRY (or the XDG/HOME default)
// in a temporary directory.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/posix_fixture.h"
#include "port/settings.h"
#include "support/platform.h"

namespace {

namespace fs = std::filesystem;
using porttest::ReadText;

// The path is given without its root, as PlatRegCreateKey takes it. kTimeoutSection spells the
// same key as the file's section header, with the root's name in front and brackets around it, so
// the two must change together.
constexpr wchar_t kTimeoutKey[] = L"SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout";
constexpr char kTimeoutSection[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout]";
constexpr char kPrioritySection[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Priority]";
// 1 MiB, or 1048576 bytes. RegistryCapTest builds files just below it and checks the file size
// against it after each open.
constexpr size_t kCap = size_t{1} << 20;

// Makes the parent directories first, because the fixture names a file in a directory that does
// not exist yet. The stream is a temporary that is flushed and closed at the end of its statement,
// so the text is in the file before the caller goes on. An existing file is replaced as a whole.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test a scratch directory of its own and points BCSP_REGISTRY at a file in it that
// does not exist yet. A test either lets Open() create the file or puts a prepared text there with
// WriteText() before the first Open(), then compares the file's bytes or queries values through
// the handle.
class RegistryPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(porttest::UseScratchRegistry("nested/registry.reg", &dir_, &file_));
  }
  void TearDown() override {
    // Handles go before the directory does. A test may have closed one of them itself, as
    // ClosedKeyAndOtherRootsAreRefused does, and that handle is passed to the close again here.
    for (PlatRegKey key : keys_)
      PlatRegCloseKey(key);
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Opens or creates the key and notes the handle for TearDown. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value; after a failure the test goes on
  // with whatever handle it got. keys_ has no lock, so call this from the test's main thread only.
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
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    // Nothing runs between a failed query and the return, so the caller can still read the query's
    // error with PlatGetLastError(). *value keeps its old content.
    if (!PlatRegQueryValue(key, name, &type, data, &size)) return false;
    EXPECT_EQ(type, PLAT_REG_DWORD);
    // The bytes are little-endian: e8 03 00 00 gives 0xe8 + 0x300 = 1000. The top byte is widened
    // to uint32_t before its shift because 0x80 or more, shifted by 24 as an int, would reach the
    // sign bit.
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
  // Differs from kTimeoutKey in letter case and by a trailing backslash. Both must lead to the
  // section already there, or the file would gain a second header for one key.
  Open(L"software\\qel corporation\\corvane\\drivers\\bcsp\\TIMEOUT\\");
  EXPECT_EQ(ReadText(file_), before) << "the same key in another case adds no section";
}

TEST_F(RegistryPosixTest, DwordIsSavedAndReadBackThroughEveryHandle) {
  const PlatRegKey key = Open();
  ASSERT_TRUE(PlatRegSetDword(key, L"ReadTotalTimeoutConstant", 1000));
  // The name differs only in case, so this must hit the line written above. The file check below
  // expects a single line, still in the first spelling, with 1000 as 000003e8.
  ASSERT_TRUE(PlatRegSetDword(key, L"READTOTALTIMEOUTCONSTANT", 1000));  // same value, in place

  uint32_t value = 0;
  ASSERT_TRUE(QueryDword(key, L"ReadTotalTimeoutConstant", &value));
  EXPECT_EQ(value, 1000u);
  // A second handle to the same key, opened with other letter case, has to see what was set
  // through the first.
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
  // A directory iterator gives its entries in no fixed order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

// The file is cut into head, one broken value and tail, so that the expected text can be put
// together from the same pieces. Its lines end in CRLF, and the head holds a comment and a line
// that is no valid entry; both must survive the edits.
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
  WriteText(file_, head + "\"ReadTotalTimeoutConstant\"=dword:zz12\r\n" + tail);

  const PlatRegKey key = Open();
  uint32_t value = 0;
  PlatSetLastError(0);
  // zz12 is not hexadecimal, so the value counts as missing and the error is ENOENT, although a
  // line with that name exists.
  EXPECT_FALSE(QueryDword(key, L"ReadTotalTimeoutConstant", &value));
  EXPECT_EQ(PlatGetLastError(), uint32_t{ENOENT});
  EXPECT_FALSE(QueryDword(key, L"ReadIntervalTimeout", &value)) << "belongs to another key";

  ASSERT_TRUE(PlatRegSetDword(key, L"ReadTotalTimeoutConstant", 500));
  ASSERT_TRUE(PlatRegSetDword(key, L"ReadIntervalTimeout", 1));
  // The repaired value stays in its line, with 500 as 000001f4. The new ReadIntervalTimeout goes
  // after Blob, the section's last line with text, and before the blank line. In the tail, find()
  // stops at the CRLF that ends the Blob line; adding 2 skips it, so the rest starts with the
  // blank line itself.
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
  // A directory under the lock file's name cannot be opened for writing. This holds for root too,
  // whom a read-only mode on the directory would not stop.
  fs::create_directory(file_.string() + ".lock");

  const PlatRegKey key = Open();
  uint32_t value = 0;
  ASSERT_TRUE(QueryDword(key, L"ReadTotalTimeoutConstant", &value));
  EXPECT_EQ(value, 500u);
  EXPECT_FALSE(PlatRegSetDword(key, L"ReadIntervalTimeout", 1));
  // The file has no section for this key, so opening it would mean adding one, and that is a
  // change.
  PlatRegKey other = 0;
  EXPECT_FALSE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", &other));
}

TEST_F(RegistryPosixTest, HandEditsBetweenOpensAreSeen) {
  const PlatRegKey key = Open();
  ASSERT_TRUE(PlatRegSetDword(key, L"RxThread", 100));
  std::string text = ReadText(file_);
  // 100 was saved as 00000064; the edit makes it 00000020, which is 32. If the saved text were not
  // found, replace() would throw and the test would fail here.
  text.replace(text.find("00000064"), 8, "00000020");
  WriteText(file_, text);

  uint32_t value = 0;
  ASSERT_TRUE(QueryDword(Open(), L"RxThread", &value));
  EXPECT_EQ(value, 0x20u);
}

// One value as written in the file and what a query must return for it. line may hold several
// lines, joined by \n. With found false, type and data are not compared.
struct ValueCase {
  const char* name;
  const char* line;  // in the Timeout section; the value is named "V" unless the line says @
  bool found;
  uint32_t type;
  std::vector<uint8_t> data;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages instead of the bytes of the struct.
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
  const wchar_t* name = c.line[0] == '@' ? L"" : L"V";
  uint32_t type = 0;
  // The filler 0xEE makes a byte show up that the query counts in size but does not write.
  std::vector<uint8_t> data(64, 0xEE);
  uint32_t size = static_cast<uint32_t>(data.size());
  ASSERT_EQ(PlatRegQueryValue(key, name, &type, data.data(), &size), c.found);
  if (!c.found) return;
  EXPECT_EQ(type, c.type);
  // size went in as the room, 64, and came back as the value's length. Cutting the buffer to it
  // lets the comparison check length and content together.
  data.resize(size);
  EXPECT_EQ(data, c.data);
}

// Strings come back as UTF-16 little-endian with a terminator: the escaped text in the String case
// stands for four characters, a"b\, hence 10 bytes. hex(7) carries its type number in the
// parentheses, and a backslash at a line's end joins the next line to it. Nine digits are too many
// for a dword, while two are enough. In the last case the value stands below another header, so it
// is not in the Timeout key.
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

// room is the buffer size in bytes told to the query. Without a buffer the query only asks for the
// size, and succeeds even with room 0.
struct SizeCase {
  const char* name;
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
  EXPECT_EQ(PlatRegQueryValue(key, L"Text", &type, GetParam().withBuffer ? data : nullptr, &size),
            GetParam().ok);
  // Checked in the failing cases too: a caller with 4 or 9 bytes of room learns that 10 are needed
  // and can try again with a larger buffer.
  EXPECT_EQ(size, 10u) << "four UTF-16 characters and the terminator";
  EXPECT_EQ(type, PLAT_REG_SZ);
  if (!GetParam().ok) {
    EXPECT_EQ(PlatGetLastError(), uint32_t{ERANGE});
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RegistrySizeTest,
                         ::testing::Values(SizeCase{"TooSmall", 4, true, false},
                                           SizeCase{"OneShort", 9, true, false},
                                           SizeCase{"Exact", 10, true, true},
                                           SizeCase{"SizeOnly", 0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With both variables set, the XDG directory wins; HOME serves when XDG_CONFIG_HOME is unset or
// not an absolute path.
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
  // SetUp has set this variable, and while it names a file the default location is not used.
  unsetenv("BCSP_REGISTRY");
  // A value with a leading slash is placed below the scratch directory, so "/home" becomes
  // <dir_>/home and the test stays out of the real home directory.
  auto put = [&](const char* variable, const char* value) {
    if (value == nullptr) {
      unsetenv(variable);
    } else if (value[0] == '/') {
      setenv(variable, (dir_.string() + value).c_str(), 1);
    } else {
      setenv(variable, value, 1);  // a relative path, as given
    }
  };
  put("XDG_CONFIG_HOME", c.xdg);
  put("HOME", c.home);
  Open();
  EXPECT_TRUE(fs::exists(dir_.string() + c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Environment, RegistryLocationTest,
    ::testing::Values(LocationCase{"XdgConfigHome", "/xdg", "/home", "/xdg/bcsp/registry.reg"},
                      LocationCase{"Home", nullptr, "/home", "/home/.config/bcsp/registry.reg"},
                      LocationCase{"RelativeXdgIsIgnored", "relative", "/home",
                                   "/home/.config/bcsp/registry.reg"}),
    [](const auto& info) { return std::string(info.param.name); });

// After the close the handle must fail for reading, with EBADF, and for writing. A refused root
// must leave the caller's handle at 0.
TEST_F(RegistryPosixTest, ClosedKeyAndOtherRootsAreRefused) {
  const PlatRegKey key = Open();
  PlatRegCloseKey(key);
  uint32_t value = 0;
  PlatSetLastError(0);
  EXPECT_FALSE(QueryDword(key, L"RxThread", &value));
  EXPECT_EQ(PlatGetLastError(), uint32_t{EBADF});
  EXPECT_FALSE(PlatRegSetDword(key, L"RxThread", 1));

  PlatRegKey other = 0;
  EXPECT_FALSE(PlatRegCreateKey(0x80000001, kTimeoutKey, &other));
  EXPECT_EQ(other, 0u);
}

// Two threads set different values in one file. Each set rewrites the whole file, so reading,
// changing and saving must happen as one step: otherwise A could read the file while B is 19, B
// could save 20, and A's save would bring back 19.
TEST_F(RegistryPosixTest, ConcurrentSetsLoseNoUpdate) {
  constexpr int kRounds = 20;
  auto writer = [&](const wchar_t* name) {
    PlatRegKey key = 0;
    // Each thread opens its own handle directly, since Open() would add to keys_ from two threads
    // at once. A failed ASSERT here leaves only the lambda.
    ASSERT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key));
    for (int i = 1; i <= kRounds; ++i)
      EXPECT_TRUE(PlatRegSetDword(key, name, i));
    PlatRegCloseKey(key);
  };
  std::thread a(writer, L"A");
  std::thread b(writer, L"B");
  a.join();
  b.join();

  const PlatRegKey key = Open();
  for (const wchar_t* name : {L"A", L"B"}) {
    uint32_t value = 0;
    ASSERT_TRUE(QueryDword(key, name, &value));
    EXPECT_EQ(value, uint32_t{kRounds});
  }
}

// ----- edits keep the file as it was written, and within what the next open reads ----------

struct LineEndCase {
  const char* name;
  std::string before;  // a file with the Timeout section; "@" marks where the new value goes
  std::string after;   // the same once ReadTotalTimeoutConstant is set to 500 and V added
};
void PrintTo(const LineEndCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistryLineEndTest : public RegistryPosixTest,
                            public ::testing::WithParamInterface<LineEndCase> {};

// Every line not edited keeps its bytes and its own line end; added lines take the first
// line's end; a byte-order mark stays.
TEST_P(RegistryLineEndTest, EditsKeepEveryOtherLineAsItWas) {
  const LineEndCase& c = GetParam();
  WriteText(file_, c.before);
  const PlatRegKey key = Open();
  ASSERT_TRUE(PlatRegSetDword(key, L"ReadTotalTimeoutConstant", 500));
  ASSERT_TRUE(PlatRegSetDword(key, L"V", 1));
  EXPECT_EQ(ReadText(file_), c.after);
  uint32_t value = 0;
  ASSERT_TRUE(QueryDword(key, L"ReadTotalTimeoutConstant", &value));
  EXPECT_EQ(value, 500u);
}

// A std::string, so that the cases below can join it to literals with +, which two plain character
// arrays do not allow.
const std::string kSection = kTimeoutSection;
// V goes after the section's last line with text, even a comment such as "; end". In the mixed
// file the first line ends in CRLF, so V gets CRLF although the line above it ends in LF. A last
// line without an end gets one when V follows. The continued value takes two lines in the file,
// and both give way to the single new one.
INSTANTIATE_TEST_SUITE_P(
    Files, RegistryLineEndTest,
    ::testing::Values(
        LineEndCase{
            "Lf", "H\n\n" + kSection + "\n\"ReadTotalTimeoutConstant\"=dword:1\n\n; end\n",
            "H\n\n" + kSection +
                "\n\"ReadTotalTimeoutConstant\"=dword:000001f4\n\n; end\n\"V\"=dword:00000001\n"},
        LineEndCase{
            "CrLf", "H\r\n\r\n" + kSection + "\r\n\"ReadTotalTimeoutConstant\"=dword:1\r\n",
            "H\r\n\r\n" + kSection +
                "\r\n\"ReadTotalTimeoutConstant\"=dword:000001f4\r\n\"V\"=dword:00000001\r\n"},
        LineEndCase{
            "MixedKeepsEachLinesEnd",
            "H\r\n; lf\n\n" + kSection + "\n\"ReadTotalTimeoutConstant\"=dword:1\r\n; x\n",
            "H\r\n; lf\n\n" + kSection +
                "\n\"ReadTotalTimeoutConstant\"=dword:000001f4\r\n; x\n\"V\"=dword:00000001\r\n"},
        LineEndCase{"NoLastLineEnd", "H\n\n" + kSection + "\n\"ReadTotalTimeoutConstant\"=dword:1",
                    "H\n\n" + kSection +
                        "\n\"ReadTotalTimeoutConstant\"=dword:000001f4\n\"V\"=dword:00000001\n"},
        LineEndCase{"ContinuedValueBecomesOneLine",
                    "H\n" + kSection + "\n\"ReadTotalTimeoutConstant\"=hex:01,\\\r\n  02\n",
                    "H\n" + kSection +
                        "\n\"ReadTotalTimeoutConstant\"=dword:000001f4\n\"V\"=dword:00000001\n"},
        LineEndCase{
            "ByteOrderMarkStays", "\xEF\xBB\xBFH\r\n" + kSection + "\r\n",
            "\xEF\xBB\xBFH\r\n" + kSection +
                "\r\n\"ReadTotalTimeoutConstant\"=dword:000001f4\r\n\"V\"=dword:00000001\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file just under the cap of 1 MiB: the real-time priority the administrator chose, the
// time-outs missing, and padding. Writing the time-outs back would take it past the cap,
// after which every open would ignore it.
std::string NearTheCap(const char* lineEnd, size_t size) {
  // The priorities are 0x14 = 20 and 0x15 = 21. The Timeout header comes last, so the padding
  // belongs to its section and time-outs are added behind it.
  std::string text = std::string("Windows Registry Editor Version 5.00") + lineEnd + lineEnd +
                     kPrioritySection + lineEnd + "\"RxThread\"=dword:00000014" + lineEnd +
                     "\"FSMThread\"=dword:00000015" + lineEnd + lineEnd + kTimeoutSection + lineEnd;
  const std::string pad = std::string("; padding") + lineEnd;
  // Stops less than one padding line short of size. For LF and kCap - 100 that leaves 100 to 109
  // bytes below the cap, while the five time-out lines need 211, so some of them fit but not all.
  while (text.size() + pad.size() <= size)
    text += pad;
  return text;
}

struct CapCase {
  const char* name;
  std::string file;
};
void PrintTo(const CapCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistryCapTest : public RegistryPosixTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(RegistryCapTest, NoWriteTakesTheFilePastWhatTheNextOpenReads) {
  WriteText(file_, GetParam().file);
  const std::string before = ReadText(file_);
  // The second open is the real check: had the first taken the file past the cap, the second would
  // ignore it and leave rx and fsm at 100.
  for (int open = 0; open < 2; ++open) {
    PortTimeouts timeouts = DefaultPortTimeouts();
    int32_t rx = 100;
    int32_t fsm = 100;
    ASSERT_EQ(ReadRegistryConfig(&timeouts, &rx, &fsm), 1);
    EXPECT_EQ(rx, 20) << "open " << open;
    EXPECT_EQ(fsm, 21) << "open " << open;
    EXPECT_LE(fs::file_size(file_), kCap);
  }
  // What fitted was added; nothing else changed.
  const std::string after = ReadText(file_);
  std::string kept;
  std::istringstream lines(after);
  for (std::string line; std::getline(lines, line);) {
    // The file had no value whose name starts with Read or Write, so dropping those lines must
    // give back the old text. getline() removes only the \n, so a \r stays in the line and CRLF
    // files compare correctly as well.
    if (line.rfind("\"Read", 0) != 0 && line.rfind("\"Write", 0) != 0) kept += line + "\n";
  }
  // EXPECT_TRUE rather than EXPECT_EQ, which would print both texts of about 1 MiB on failure.
  EXPECT_TRUE(kept == before) << "a line of the file changed";
  const PlatRegKey key = Open();
  PlatSetLastError(0);
  EXPECT_FALSE(PlatRegSetDword(key, L"A long name that does not fit any more", 1));
  EXPECT_EQ(PlatGetLastError(), uint32_t{EFBIG});
  EXPECT_TRUE(ReadText(file_) == after) << "a refused change wrote the file";
}

INSTANTIATE_TEST_SUITE_P(Files, RegistryCapTest,
                         ::testing::Values(CapCase{"LfAppending", NearTheCap("\n", kCap - 100)},
                                           CapCase{"CrLfAppending", NearTheCap("\r\n", kCap - 100)},
                                           // Mostly LF with one CRLF line: rewriting every line
                                           // with CRLF would take it 100 kB past the cap.
                                           CapCase{"MixedRewrite",
                                                   "; crlf\r\n" + NearTheCap("\n", kCap - 110)}),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- the defaults an open writes back never land on a value set meanwhile ---------------

// True once /proc/locks shows a request for an flock on `inode` that waits.
bool SomeoneWaitsForTheLock(ino_t inode) {
  std::ifstream locks("/proc/locks");
  // A row names the locked file as major:minor:inode followed by a space. With the colon and the
  // space included, inode 42 does not match 142 or 421.
  const std::string tail = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    // The kernel marks a request that is still waiting with "->"; a row without it is a lock
    // already held.
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(tail) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// `bcsp config set` holds the file's lock while the open finds RxThread missing: the open must
// wait for it and then read what it wrote, rather than write the default over it.
TEST_F(RegistryPosixTest, DefaultsAreNotWrittenOverAConcurrentSet) {
  if (access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "no /proc/locks here";
  // All five time-outs are present, so the two thread priorities are the only values the open
  // finds missing.
  const std::string timeouts = std::string(kTimeoutSection) +
                               "\n\"ReadIntervalTimeout\"=dword:00000001\n"
                               "\"ReadTotalTimeoutMultiplier\"=dword:00000000\n"
                               "\"ReadTotalTimeoutConstant\"=dword:000003e8\n"
                               "\"WriteTotalTimeoutMultiplier\"=dword:00000000\n"
                               "\"WriteTotalTimeoutConstant\"=dword:000003e8\n";
  const std::string head =
      std::string("Windows Registry Editor Version 5.00\n\n") + kPrioritySection + "\n";
  const std::string complete = head + "\n" + timeouts;
  WriteText(file_, complete);
  // An flock belongs to the open file description, so this one also blocks the opener thread,
  // which opens the lock file for itself in the same process.
  const int lock = open((file_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  struct stat lockStat {};
  ASSERT_EQ(fstat(lock, &lockStat), 0);

  int32_t rx = 100;
  int32_t fsm = 100;
  std::thread opener([&] {
    PortTimeouts timeouts = DefaultPortTimeouts();
    ReadRegistryConfig(&timeouts, &rx, &fsm);
  });
  // The limit keeps the test from hanging if the open never waits for the lock; the checks at the
  // end then decide.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!SomeoneWaitsForTheLock(lockStat.st_ino) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // What config set writes under the lock: the new value, saved by rename.
  const std::string set = head + "\"RxThread\"=dword:00000005\n\n" + timeouts;
  WriteText(file_.string() + ".new", set);
  // The rename comes before the unlock. The other way round, the opener could get the lock, still
  // find RxThread missing and save its default of 100.
  fs::rename(file_.string() + ".new", file_);
  flock(lock, LOCK_UN);
  close(lock);
  opener.join();

  // The threads' results are read only after the join. RxThread has the value set meanwhile;
  // FSMThread was still missing, so it keeps 100 and is written back as 00000064.
  EXPECT_EQ(rx, 5);
  EXPECT_EQ(fsm, 100);
  const std::string text = ReadText(file_);
  EXPECT_NE(text.find("\"RxThread\"=dword:00000005\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"RxThread\"=dword:00000064"), std::string::npos) << text;
  EXPECT_NE(text.find("\"FSMThread\"=dword:00000064\n"), std::string::npos) << text;
}

}  // namespace

// The backends' shared text conversions. Wide strings are UTF-16 where wchar_t is 16 bits
// (Windows, run under Wine) and UTF-32 where it is 32 bits (Linux); the same table holds on
// both, since a literal such as L"\U0001F600" is a surrogate pair on the one and a single
// unit on the other.
#include <gtest/gtest.h>

#include <cstdarg>
#include <ostream>
#include <string>

#include "platform/common/wide_format.h"

namespace {

using bcsp_platform::FormatWide;
using bcsp_platform::Utf8ToWide;
using bcsp_platform::WideToUtf8;

// Renders each byte as two lowercase hex digits and a space, so a failed comparison shows exact
// bytes instead of garbled text: "\xC3\xA9" gives "c3 a9 ". Empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  std::string out;
  // The bytes are read as unsigned: where plain char is signed, 0xC3 would be negative and b >> 4
  // would index before the digit table.
  for (unsigned char b : bytes) {
    static const char digits[] = "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out;
}

// Decimal values of the wide units, one per wchar_t, so the result shows how a character was
// split: U+1F600 gives "128512 " with 32-bit units and "55357 56832 " as a surrogate pair.
std::string Units(const std::wstring& text) {
  std::string out;
  for (wchar_t w : text)
    out += std::to_string(static_cast<unsigned long>(w)) + ' ';
  return out;
}

// Text that converts both ways unchanged.
struct Both {
  const char* name;
  // Read up to the terminating NUL, so a case cannot contain U+0000.
  const char* utf8;
  const wchar_t* wide;
};
// Lets the test framework print a case by its name rather than as the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Both& c) {
  return os << c.name;
}

class WideTextBothWays : public ::testing::TestWithParam<Both> {};

TEST_P(WideTextBothWays, ConvertsWholeCharactersEachWay) {
  const Both& c = GetParam();
  EXPECT_EQ(Hex(WideToUtf8(c.wide)), Hex(c.utf8));
  EXPECT_EQ(Units(Utf8ToWide(c.utf8)), Units(c.wide));
}

// The cases sit on both sides of the limits: U+D7FF and U+E000 enclose the surrogate range, U+FFFF
// is the last three-byte character and U+10000 the first that needs four bytes. Two adjacent emoji
// check that decoding resumes at the right unit after a pair. The names become test names, so they
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideTextBothWays,
    ::testing::Values(Both{"Ascii", "COM9", L"COM9"}, Both{"TwoBytes", "caf\xC3\xA9", L"caf\u00E9"},
                      Both{"ThreeBytes", "\xE2\x82\xAC", L"\u20AC"},
                      Both{"LastBelowTheSurrogates", "\xED\x9F\xBF", L"\uD7FF"},
                      Both{"FirstAboveTheSurrogates", "\xEE\x80\x80", L"\uE000"},
                      Both{"LastOfThePlane", "\xEF\xBF\xBF", L"\uFFFF"},
                      Both{"FirstAboveThePlane", "\xF0\x90\x80\x80", L"\U00010000"},
                      Both{"Emoji", "\xF0\x9F\x98\x80", L"\U0001F600"},
                      Both{"LastCodePoint", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
                      Both{"PairsBetweenText", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x81z",
                           L"a\U0001F600\U0001F601z"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes that are no UTF-8: every byte that is not part of a valid sequence becomes U+FFFD.
struct BadUtf8 {
  const char* name;
  const char* utf8;
  const wchar_t* wide;
};
std::ostream& operator<<(std::ostream& os, const BadUtf8& c) {
  return os << c.name;
}

class InvalidUtf8 : public ::testing::TestWithParam<BadUtf8> {};

TEST_P(InvalidUtf8, BecomesReplacementCharacters) {
  EXPECT_EQ(Units(Utf8ToWide(GetParam().utf8)), Units(GetParam().wide));
}

// A rejected lead byte accounts for itself alone, so the number of U+FFFD equals the number of bad
// bytes. Well-formed bit patterns are refused by value too: C0 AF would give 0x2F, ED A0 80 would
// give 0xD800 and F4 90 80 80 would give 0x110000. The split literal keeps the 'a' out of the
// preceding hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidUtf8,
    ::testing::Values(
        BadUtf8{"StrayContinuation", "a\x80z", L"a\uFFFDz"},
        BadUtf8{"CutShortAtTheEnd", "a\xE2\x82", L"a\uFFFD\uFFFD"},
        BadUtf8{"CutShortByText",
                "\xF0\x9F"
                "a",
                L"\uFFFD\uFFFDa"},
        BadUtf8{"OverlongSlash", "\xC0\xAF", L"\uFFFD\uFFFD"},
        BadUtf8{"OverlongNul", "\xE0\x80\x80", L"\uFFFD\uFFFD\uFFFD"},
        BadUtf8{"OverlongFourBytes", "\xF0\x8F\xBF\xBF", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        BadUtf8{"EncodedHighSurrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        BadUtf8{"EncodedLowSurrogate", "\xED\xBF\xBF", L"\uFFFD\uFFFD\uFFFD"},
        BadUtf8{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        BadUtf8{"FiveByteLead", "\xF8\x88\x80\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Wide text with surrogates that pair with nothing: each becomes U+FFFD, the text around it
// stays. (Where wchar_t is 32 bits every surrogate unit is one of these.)
struct LoneSurrogate {
  const char* name;
  std::wstring wide;
  const char* utf8;
};
std::ostream& operator<<(std::ostream& os, const LoneSurrogate& c) {
  return os << c.name;
}

class LoneSurrogates : public ::testing::TestWithParam<LoneSurrogate> {};

TEST_P(LoneSurrogates, BecomeReplacementCharacters) {
  EXPECT_EQ(Hex(WideToUtf8(GetParam().wide)), Hex(GetParam().utf8));
}

// Each number becomes one wchar_t without any check, which is what lets invalid text be built.
std::wstring WithUnits(std::initializer_list<unsigned> units) {
  std::wstring text;
  for (unsigned u : units)
    text.push_back(static_cast<wchar_t>(u));
  return text;
}

// EF BF BD is U+FFFD in UTF-8. A high surrogate pairs only with a low one directly after it: the
// 'a' behind a high one must survive, and neither low-then-high nor two highs may merge into one
// character.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoneSurrogates,
    ::testing::Values(
        LoneSurrogate{"HighBeforeText", WithUnits({0xD83D, 'a'}),
                      "\xEF\xBF\xBD"
                      "a"},
        LoneSurrogate{"HighAtTheEnd", WithUnits({'a', 0xD83D}), "a\xEF\xBF\xBD"},
        LoneSurrogate{"LowAlone", WithUnits({'a', 0xDE00, 'z'}), "a\xEF\xBF\xBDz"},
        LoneSurrogate{"LowThenHigh", WithUnits({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        LoneSurrogate{"TwoHighs", WithUnits({0xD83D, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WideTextBeyondUnicode, BecomesAReplacementCharacterWhereWideUnitsHoldIt) {
  // With 16-bit units the cast in WithUnits would cut 0x110000 down to 0, and the test would check
  // a NUL instead.
  if (sizeof(wchar_t) < 4) GTEST_SKIP() << "a 16-bit unit cannot hold a value past U+10FFFF";
  EXPECT_EQ(Hex(WideToUtf8(WithUnits({'a', 0x110000, 'z'}))), Hex("a\xEF\xBF\xBDz"));
}

// Turns a variable argument list into the va_list that FormatWide takes. The arguments must match
// the format, as nothing converts them.
std::wstring Format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = FormatWide(format, args);
  va_end(args);
  return text;
}

// Here %s takes a wide string, whereas standard C wide formatting expects a narrow one for it. The
// result is checked as units and again as UTF-8, so a character split or lost in either step
// shows.
TEST(WideFormat, DebugTextKeepsCharactersAboveThePlaneWhole) {
  const std::wstring text =
      Format(L"[QEL BCSP]ERROR : %s do not exist (%u).", L"\U0001F600COM9", 7u);
  EXPECT_EQ(Units(text), Units(L"[QEL BCSP]ERROR : \U0001F600COM9 do not exist (7)."));
  EXPECT_EQ(WideToUtf8(text),
            "[QEL BCSP]ERROR : \xF0\x9F\x98\x80"
            "COM9 do not exist (7).");
}

}  // namespace

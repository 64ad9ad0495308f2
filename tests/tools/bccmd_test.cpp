// BCCMD without a line: the PDU codec both ends share, the emulated chip's answers and PS
// store, the .psr format, the program's answer reader and psload driven against the chip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "bccmd_chip.h"
#include "bccmd_client.h"
#include "bccmd_device.h"
#include "bccmd_pdu.h"
#include "ps_store.h"
#include "uart_line.h"

namespace bcsp_tools {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The lookup result is dereferenced unchecked, so the tests that build a chip depend on FindPsChip
// knowing "bc4". The profile is returned by value, which gives each store its own copy.
PsChip Bc4() {
  return *FindPsChip("bc4");
}

// ---- the PDU codec ----

struct EncodeCase {
  const char* name;
  bccmd::Pdu pdu;
  Bytes bytes;
};
// googletest finds this overload by argument-dependent lookup and prints the case's name on a
// failure, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) {
  *os << c.name;
}
class PduEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PduEncode, GivesTheWordsAndDecodesBack) {
  const EncodeCase& c = GetParam();
  EXPECT_THAT(bccmd::Encode(c.pdu), ElementsAreArray(c.bytes));
  std::string error;
  // Decoding starts from the table's bytes, not from what Encode just returned, so an error made
  // alike in both directions cannot cancel itself out.
  auto back = bccmd::Decode(c.bytes.data(), c.bytes.size(), &error);
  ASSERT_TRUE(back.has_value()) << error;
  EXPECT_EQ(back->type, c.pdu.type);
  EXPECT_EQ(back->seq, c.pdu.seq);
  EXPECT_EQ(back->varId, c.pdu.varId);
  EXPECT_EQ(back->status, c.pdu.status);
  // Padding comes back as value words.
  ASSERT_GE(back->value.size(), c.pdu.value.size());
  // Only the leading words are compared: a decoded PDU cannot tell padding from value words,
  // because the length field counts both.
  EXPECT_TRUE(std::equal(c.pdu.value.begin(), c.pdu.value.end(), back->value.begin()));
}

// Words go out low byte first, so sequence 0x1234 appears as 34 12. The header takes five words:
// type, length in words, sequence, variable, status. A PS value adds key, count and store before
// its data, so the rate key is 5 + 3 + 1 = 9 words and needs no padding, while four data words
// make 12, the 0x0C in the length field. Shorter PDUs are filled with zeros up to nine words.
INSTANTIATE_TEST_SUITE_P(
    Pdus, PduEncode,
    ::testing::Values(EncodeCase{"GetBuildIdPaddedToNineWords",
                                 {bccmd::GETREQ, 0x0001, bccmd::VARID_BUILDID, 0, {}},
                                 {0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x19, 0x28, 0x00, 0x00, 0, 0,
                                  0, 0, 0, 0, 0, 0}},
                      EncodeCase{"SetRateKeyInRam",
                                 {bccmd::SETREQ, 0x1234, bccmd::VARID_PS, 0,
                                  bccmd::PsValue(0x01BE, 1, bccmd::STORE_RAM, {0x0EBF})},
                                 {0x02, 0x00, 0x09, 0x00, 0x34, 0x12, 0x03, 0x70, 0x00, 0x00, 0xBE,
                                  0x01, 0x01, 0x00, 0x08, 0x00, 0xBF, 0x0E}},
                      EncodeCase{
                          "LongerThanNineWords",
                          {bccmd::GETRESP, 7, bccmd::VARID_PS, bccmd::STATUS_OK,
                           bccmd::PsValue(0x0001, 4, 0, {0x000E, 0xA517, 0x005B, 0x0002})},
                          {0x01, 0x00, 0x0C, 0x00, 0x07, 0x00, 0x03, 0x70, 0x00, 0x00, 0x01, 0x00,
                           0x04, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x17, 0xA5, 0x5B, 0x00, 0x02, 0x00}},
                      EncodeCase{"WarmResetHasItsIdAtBytesSixAndSeven",
                                 {bccmd::SETREQ, 0, bccmd::VARID_WARM_RESET, 0, {}},
                                 {0x02, 0x00, 0x09, 0x00, 0x00, 0x00, 0x02, 0x40, 0x00, 0x00, 0, 0,
                                  0, 0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
  const char* name;
  Bytes bytes;
  const char* error;
};
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}
class PduDecodeRefuses : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PduDecodeRefuses, WithTheReason) {
  std::string error;
  EXPECT_FALSE(bccmd::Decode(GetParam().bytes.data(), GetParam().bytes.size(), &error));
  EXPECT_THAT(error, HasSubstr(GetParam().error));
}

// The order of the checks shows in the messages. Nine bytes is odd as well as short and must be
// reported as short, so the header size is tested first. The odd case has a length field of 5
// words, which its 11 bytes could satisfy, yet it is still refused. In the last case 12 bytes are
// 6 words against a claim of 9.
INSTANTIATE_TEST_SUITE_P(
    Pdus, PduDecodeRefuses,
    ::testing::Values(
        MalformedCase{"Empty", {}, "short PDU: 0 bytes"},
        MalformedCase{"ShorterThanTheHeader",
                      {0x01, 0x00, 0x09, 0x00, 0x01, 0x00, 0x19, 0x28, 0x00},
                      "short PDU: 9 bytes"},
        MalformedCase{"OddSize",
                      {0x01, 0x00, 0x05, 0x00, 0x01, 0x00, 0x19, 0x28, 0x00, 0x00, 0x5C},
                      "odd PDU size"},
        MalformedCase{"LengthBelowTheHeader",
                      {0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x19, 0x28, 0x00, 0x00},
                      "shorter than the header"},
        MalformedCase{"LengthBeyondTheBytes",
                      {0x01, 0x00, 0x09, 0x00, 0x01, 0x00, 0x19, 0x28, 0x00, 0x00, 0x5C, 0x0C},
                      "9 words but only 6 received"}),
    [](const auto& info) { return std::string(info.param.name); });

// The one value word is padded to the nine-word minimum, and two further bytes follow. Two keep
// the total even, since a single one would be refused as an odd size. The length field still says
// 9, so the value has 9 - 5 = 4 words and the tail is dropped.
TEST(PduDecode, IgnoresBytesPastTheLengthField) {
  Bytes b = bccmd::Encode({bccmd::GETRESP, 3, bccmd::VARID_CHIPVER, 0, {0x0003}});
  b.insert(b.end(), {0xAA, 0xBB});
  auto pdu = bccmd::Decode(b.data(), b.size());
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->value.size(), bccmd::MIN_WORDS - bccmd::HEADER_WORDS);
}

// A status or variable without a name is shown as a four-digit hex number, so a report about it
// still says which one it was.
TEST(PduNames, StatusAndVariable) {
  EXPECT_EQ(bccmd::StatusName(0), "ok");
  EXPECT_EQ(bccmd::StatusName(1), "no such variable");
  EXPECT_EQ(bccmd::StatusName(9), "permission denied");
  EXPECT_EQ(bccmd::StatusName(10), "status 0x000a");
  EXPECT_EQ(bccmd::VarIdName(0x7003), "ps");
  EXPECT_EQ(bccmd::VarIdName(0x1234), "variable 0x1234");
}

// The key holds the rate times 0.004096, rounded: 115200 gives 471.86, stored as 472 = 0x01D8.
// Going back, 472 means about 115234 baud, so RateForPsValue has to snap to a rate in its table to
// return 115200. Zero is its answer when no table rate fits.
TEST(RateKey, RoundsTheRateAndSnapsBack) {
  EXPECT_EQ(bccmd::BaudToPs(115200), 0x01D8);
  EXPECT_EQ(bccmd::BaudToPs(921600), 0x0EBF);
  EXPECT_EQ(RateForPsValue(0x01D8), 115200u);
  EXPECT_EQ(RateForPsValue(0x0EBF), 921600u);
  EXPECT_EQ(RateForPsValue(bccmd::BaudToPs(3000000)), 0u) << "beyond the emulated UART";
  EXPECT_EQ(RateForPsValue(0x0100), 0u) << "62500 baud is no rate of the table";
}

// ---- .psr text and key names ----

TEST(PsrParse, ReadsKeysAndReportsBadLinesWithTheirNumbers) {
  const PsrFile f = ParsePsr(
      "// a comment line\n"
      "&01be = 0ebf   // rate: 921600\n"
      "\n"
      "  &0001 = 000e a517 005b 0002\n"
      "01be = 0ebf\n"
      "&01be 0ebf\n"
      "&zz = 0001\n"
      "&0002 = 12345\n"
      "&0003 =\n"
      "&0004 = 00g1\n"
      "&00FF=ABCD\r\n");
  ASSERT_EQ(f.entries.size(), 3u);
  EXPECT_EQ(f.entries[0].line, 2);
  EXPECT_EQ(f.entries[0].key, 0x01BE);
  EXPECT_THAT(f.entries[0].value, ElementsAre(0x0EBF));
  EXPECT_EQ(f.entries[1].key, 0x0001);
  EXPECT_THAT(f.entries[1].value, ElementsAre(0x000E, 0xA517, 0x005B, 0x0002));
  // This entry has upper-case digits, no spaces around the equals sign and a carriage return at
  // the end of its line, none of which may change the result.
  EXPECT_EQ(f.entries[2].key, 0x00FF);
  EXPECT_THAT(f.entries[2].value, ElementsAre(0xABCD));
  std::vector<int> lines;
  for (const PsrError& e : f.errors)
    lines.push_back(e.line);
  EXPECT_THAT(lines, ElementsAre(5, 6, 7, 8, 9, 10));
  EXPECT_THAT(f.errors[2].message, HasSubstr("bad key"));
  EXPECT_THAT(f.errors[3].message, HasSubstr("bad value word \"12345\""));
  EXPECT_THAT(f.errors[4].message, HasSubstr("no value"));
}

TEST(PsrFormat, ParsesBackToTheSameTable) {
  const PsTable table{{0x0001, {0x000E, 0xA517, 0x005B, 0x0002}}, {0x01BE, {0x0EBF}}};
  const std::string text = FormatPsr(table);
  // The exact text matters as well as the round trip: lower-case hex, four digits to a word, one
  // key to a line.
  EXPECT_EQ(text, "&0001 = 000e a517 005b 0002\n&01be = 0ebf\n");
  const PsrFile back = ParsePsr(text);
  EXPECT_THAT(back.errors, IsEmpty());
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].value, table.at(0x01BE));
}

TEST(PsKeyNames, NumbersAndNames) {
  // The prefix decides the base: 0x and & mean hex, bare digits mean decimal, so 446 is 0x01BE. A
  // bare "01be" is refused instead of being taken as hex. Names match whatever their case but must
  // be complete, so "baud" finds nothing. 65536 and 0x10000 do not fit the 16-bit key.
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"0x01be", 0x01BE},        {"&01BE", 0x01BE},       {"446", 0x01BE},
      {"uart_baud", 0x01BE},     {"BDADDR", 0x0001},      {"&", std::nullopt},
      {"0x10000", std::nullopt}, {"65536", std::nullopt}, {"01be", std::nullopt},
      {"baud", std::nullopt},    {"", std::nullopt}};
  for (const auto& [text, key] : cases) {
    EXPECT_EQ(ParsePsKey(text), key) << text;
  }
  EXPECT_EQ(PsKeyName(0x01BE), "uart_baud");
  EXPECT_EQ(ParsePsStore("ram"), bccmd::STORE_RAM);
  EXPECT_EQ(ParsePsStore("0x0002"), bccmd::STORE_FACTORY);
  EXPECT_EQ(ParsePsStore("disk"), std::nullopt);
}

// The address bytes are little endian, and the words split them into LAP, UAP and NAP. The LAP
// 0x0EA517 is stored high word first as 000e a517, then come 005b and 0002. The first word can use
// only its low byte, so 0x010E cannot be turned back into an address.
TEST(PsBdAddr, WordsOfTheAddress) {
  const uint8_t address[6] = {0x17, 0xA5, 0x0E, 0x5B, 0x02, 0x00};
  const PsWords words = BdAddrToPs(address);
  EXPECT_THAT(words, ElementsAre(0x000E, 0xA517, 0x005B, 0x0002));
  uint8_t back[6];
  ASSERT_TRUE(PsToBdAddr(words, &back));
  EXPECT_THAT(back, ElementsAreArray(address));
  EXPECT_FALSE(PsToBdAddr({0x010E, 0xA517, 0x005B, 0x0002}, &back)) << "LAP high word > 8 bits";
}

// ---- the store ----

TEST(PsStoreLayers, RamOverPersistentOverDefaultsAndResets) {
  PsStore s(Bc4());
  PsWords v;
  ASSERT_EQ(s.Get(0x01BE, bccmd::STORE_DEFAULT, &v), PsResult::Ok);
  EXPECT_THAT(v, ElementsAre(0x01D8)) << "the chip's default";
  // Writing with the default store selector lands in the persistent layer. Writing it to RAM
  // instead would make the reads after the cold reset fail.
  EXPECT_EQ(s.Set(0x01BE, bccmd::STORE_DEFAULT, {0x0EBF}), PsResult::Ok);  // persistent
  EXPECT_EQ(s.Set(0x01BE, bccmd::STORE_RAM, {0x075F}), PsResult::Ok);
  ASSERT_EQ(s.Get(0x01BE, bccmd::STORE_DEFAULT, &v), PsResult::Ok);
  EXPECT_THAT(v, ElementsAre(0x075F)) << "RAM is searched first";
  // Naming a single layer skips the search, so the persistent value is visible although RAM holds
  // another one for the same key.
  ASSERT_EQ(s.Get(0x01BE, bccmd::STORE_IMPLEMENTATION, &v), PsResult::Ok);
  EXPECT_THAT(v, ElementsAre(0x0EBF));
  ASSERT_EQ(s.Get(0x01BE, bccmd::STORE_ROM, &v), PsResult::Ok);
  EXPECT_THAT(v, ElementsAre(0x01D8));
  s.ColdReset();
  ASSERT_EQ(s.Get(0x01BE, bccmd::STORE_DEFAULT, &v), PsResult::Ok);
  EXPECT_THAT(v, ElementsAre(0x0EBF)) << "a cold reset clears RAM only";
  // The chip's own default lies in the read-only layer, so clearing uncovers it and the key still
  // has a value.
  EXPECT_EQ(s.Clear(0x01BE, bccmd::STORE_DEFAULT), PsResult::Ok);
  ASSERT_EQ(s.Get(0x01BE, bccmd::STORE_DEFAULT, &v), PsResult::Ok);
  EXPECT_THAT(v, ElementsAre(0x01D8)) << "cleared down to the default";

  // 0x0200 is a key the chip accepts but holds no value for, which gives NoValue. Keys 0x7FFF and
  // 0x0000 do not exist on this chip and give NoAccess even for a RAM write.
  EXPECT_EQ(s.Get(0x0200, bccmd::STORE_DEFAULT, &v), PsResult::NoValue);
  EXPECT_EQ(s.Get(0x0200, bccmd::STORE_RAM, &v), PsResult::NoValue);
  EXPECT_EQ(s.Set(0x7FFF, bccmd::STORE_RAM, {1}), PsResult::NoAccess);
  EXPECT_EQ(s.Set(0x0000, bccmd::STORE_RAM, {1}), PsResult::NoAccess);
  EXPECT_EQ(s.Set(0x0200, bccmd::STORE_ROM, {1}), PsResult::ReadOnly);
  EXPECT_EQ(s.Clear(0x0200, bccmd::STORE_ROM), PsResult::ReadOnly);
  // 0x0010 is not a store the code knows, so both reading and writing are refused because of the
  // selector, whatever the key.
  EXPECT_EQ(s.Set(0x0200, 0x0010, {1}), PsResult::BadStore);
  EXPECT_EQ(s.Get(0x0200, 0x0010, &v), PsResult::BadStore);
}

class PsStoreFile : public ::testing::Test {
 protected:
  // TearDown also runs when an ASSERT ended the test early, so the file does not leak into a later
  // run. Removing a file that was not created does no harm, as the result is ignored.
  void TearDown() override { std::remove(path_.c_str()); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before AttachFile reads it. Each call replaces the earlier contents.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  // The running test's name is part of the path, so tests of this fixture do not share a file. The
  // initializer can ask for that name because googletest creates a new fixture object for each
  // test.
  std::string path_ = ::testing::TempDir() + "bccmd_test_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".psr";
};

TEST_F(PsStoreFile, PersistsTheImplementationLevelAcrossStores) {
  // A file left by an interrupted run would make the missing-file case below read old keys.
  std::remove(path_.c_str());
  std::string error;
  {
    // The first store lives only in this block, so the second one can learn the value from nothing
    // but the file.
    PsStore s(Bc4());
    ASSERT_TRUE(s.AttachFile(path_, &error)) << "a missing file is an empty store: " << error;
    ASSERT_EQ(s.Set(0x01BE, bccmd::STORE_IMPLEMENTATION, {0x0EBF}), PsResult::Ok);
    ASSERT_EQ(s.Set(0x0100, bccmd::STORE_RAM, {0x0001}), PsResult::Ok);  // not persisted
  }
  PsStore again(Bc4());
  ASSERT_TRUE(again.AttachFile(path_, &error)) << error;
  PsWords v;
  ASSERT_EQ(again.Get(0x01BE, bccmd::STORE_DEFAULT, &v), PsResult::Ok);
  EXPECT_THAT(v, ElementsAre(0x0EBF));
  EXPECT_EQ(again.Get(0x0100, bccmd::STORE_DEFAULT, &v), PsResult::NoValue);
}

TEST_F(PsStoreFile, RefusesAFileWithBadLinesOrUnknownKeys) {
  std::string error;
  Write("&01be = 0ebf\n&01be 0ebf\n");
  PsStore s(Bc4());
  EXPECT_FALSE(s.AttachFile(path_, &error));
  EXPECT_THAT(error, HasSubstr(":2:"));
  // This text parses without an error; the refusal comes from the chip profile, which has no such
  // key. The parser alone cannot find this, as it does not know the chip.
  Write("&7fff = 0001\n");
  EXPECT_FALSE(s.AttachFile(path_, &error));
  EXPECT_THAT(error, HasSubstr("no key &7fff"));
}

// ---- the chip's answers ----

struct DeviceCase {
  const char* name;
  bccmd::Pdu request;
  uint16_t status;  // of the answer; ignored when `reset` is not None
  BccmdReset reset;
  std::optional<uint16_t> firstWord;  // the answer's first value word
};
void PrintTo(const DeviceCase& c, std::ostream* os) {
  *os << c.name;
}
class DeviceAnswers : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceAnswers, WithStatusOrReboot) {
  const DeviceCase& c = GetParam();
  BccmdDevice device{PsStore(Bc4())};
  BccmdReset reset = BccmdReset::None;
  BccmdExchange x = ThroughDevice(device, c.request, &reset);
  EXPECT_EQ(reset, c.reset);
  // A case that expects a reboot ends here, since there is no answer whose status could be
  // compared.
  if (c.reset != BccmdReset::None) {
    EXPECT_FALSE(x.answer) << "a rebooting chip does not answer";
    return;
  }
  ASSERT_TRUE(x.answer) << x.error;
  EXPECT_EQ(x.answer->status, c.status) << bccmd::StatusName(x.answer->status);
  if (c.firstWord) {
    EXPECT_EQ(x.answer->value.at(0), *c.firstWord);
  }
}

using bccmd::GETREQ;
using bccmd::SETREQ;
// A PS answer repeats key, count and store ahead of the data, so the first word of the rate read
// is the key 0x01BE. The over-long set claims nine words but carries two. Key 0x0001 holds four
// words, so a read with room for one gets status 2. A rate the UART cannot run is refused when it
// is set, not at the reboot that would apply it.
INSTANTIATE_TEST_SUITE_P(
    Requests, DeviceAnswers,
    ::testing::Values(
        DeviceCase{
            "BuildId", {GETREQ, 1, bccmd::VARID_BUILDID, 0, {}}, 0, BccmdReset::None, 0x0C5C},
        DeviceCase{"ChipVersion", {GETREQ, 2, bccmd::VARID_CHIPVER, 0, {}}, 0, BccmdReset::None, 3},
        DeviceCase{
            "ChipRevision", {GETREQ, 3, bccmd::VARID_CHIPREV, 0, {}}, 0, BccmdReset::None, 0x00E2},
        DeviceCase{"BuildIdIsReadOnly",
                   {SETREQ, 4, bccmd::VARID_BUILDID, 0, {1}},
                   6,
                   BccmdReset::None,
                   std::nullopt},
        DeviceCase{
            "UnknownVariable", {GETREQ, 5, 0x1234, 0, {}}, 1, BccmdReset::None, std::nullopt},
        DeviceCase{"HostSendsAResponse",
                   {bccmd::GETRESP, 6, bccmd::VARID_BUILDID, 0, {}},
                   4,
                   BccmdReset::None,
                   std::nullopt},
        DeviceCase{"WarmReset",
                   {SETREQ, 7, bccmd::VARID_WARM_RESET, 0, {}},
                   0,
                   BccmdReset::Warm,
                   std::nullopt},
        DeviceCase{"ColdReset",
                   {SETREQ, 8, bccmd::VARID_COLD_RESET, 0, {}},
                   0,
                   BccmdReset::Cold,
                   std::nullopt},
        DeviceCase{"ColdResetIsWriteOnly",
                   {GETREQ, 9, bccmd::VARID_COLD_RESET, 0, {}},
                   7,
                   BccmdReset::None,
                   std::nullopt},
        DeviceCase{"PsReadOfTheRate",
                   {GETREQ, 10, bccmd::VARID_PS, 0, bccmd::PsValue(0x01BE, 1, 0, {0})},
                   0,
                   BccmdReset::None,
                   0x01BE},
        DeviceCase{"PsSetLongerThanThePdu",
                   {SETREQ, 12, bccmd::VARID_PS, 0, bccmd::PsValue(0x0100, 9, 8, {1, 2})},
                   4,
                   BccmdReset::None,
                   std::nullopt},
        DeviceCase{"PsSetOfARateTheUartCannotRun",
                   {SETREQ, 13, bccmd::VARID_PS, 0,
                    bccmd::PsValue(0x01BE, 1, 8, {bccmd::BaudToPs(3000000)})},
                   4,
                   BccmdReset::None,
                   std::nullopt},
        DeviceCase{"PsReadWithoutRoom",
                   {GETREQ, 14, bccmd::VARID_PS, 0, bccmd::PsValue(0x0001, 1, 0, {0})},
                   2,
                   BccmdReset::None,
                   std::nullopt},
        DeviceCase{"PsUnknownKey",
                   {SETREQ, 15, bccmd::VARID_PS, 0, bccmd::PsValue(0x7FFF, 1, 8, {1})},
                   5,
                   BccmdReset::None,
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The padding reads as key 0, which no chip has.
TEST(DeviceAnswersPs, WithoutItsHeaderSaysNoAccess) {
  BccmdDevice device{PsStore(Bc4())};
  BccmdExchange x = ThroughDevice(device, {GETREQ, 11, bccmd::VARID_PS, 0, {}});
  ASSERT_TRUE(x.answer);
  EXPECT_EQ(x.answer->status, bccmd::STATUS_NO_ACCESS);
}

TEST(DeviceMalformedRequests, ShortGetsNothingBrokenGetsBadRequest) {
  BccmdDevice device{PsStore(Bc4())};
  // Eight bytes are less than the ten-byte header, and the chip stays silent. Once the header is
  // complete, as in the next request, it answers with an error.
  const Bytes shortPdu{0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x19, 0x28};
  EXPECT_FALSE(device.Handle(shortPdu.data(), shortPdu.size()).reply);
  // The length field claims 0x20 = 32 words where five arrived. The header itself is whole, so the
  // answer can repeat sequence 5 and let the sender match it to its request.
  const Bytes lying{0x00, 0x00, 0x20, 0x00, 0x05, 0x00, 0x19, 0x28, 0x00, 0x00};
  BccmdOutcome out = device.Handle(lying.data(), lying.size());
  ASSERT_TRUE(out.reply);
  auto pdu = bccmd::Decode(out.reply->data(), out.reply->size());
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->type, bccmd::GETRESP);
  EXPECT_EQ(pdu->seq, 5);
  EXPECT_EQ(pdu->status, bccmd::STATUS_BAD_REQ);
}

TEST(DeviceMalformedRequests, HeaderOnlyRequestIsAnsweredAtTheMinimumSize) {
  BccmdDevice device{PsStore(Bc4())};
  // Length field 5: no value words at all, for a variable that answers with one.
  const Bytes headerOnly{0x00, 0x00, 0x05, 0x00, 0x07, 0x00, 0x19, 0x28, 0x00, 0x00};
  BccmdOutcome out = device.Handle(headerOnly.data(), headerOnly.size());
  ASSERT_TRUE(out.reply);
  // The reply is padded to 9 words = 18 bytes although the request had only 5, so its size does
  // not follow the request's.
  ASSERT_EQ(out.reply->size(), 2 * bccmd::MIN_WORDS);
  auto pdu = bccmd::Decode(out.reply->data(), out.reply->size());
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->status, bccmd::STATUS_OK);
  EXPECT_EQ(pdu->value.at(0), 0x0C5C);
}

TEST(DeviceLineRate, FollowsTheKeyAcrossWarmAndColdReboots) {
  BccmdDevice device{PsStore(Bc4())};
  EXPECT_EQ(device.LineRate(), 115200u);
  uint16_t seq = 0;
  // This lambda stands in for the serial line: the client functions take any callable that turns a
  // request PDU into an exchange, and so run unchanged against the emulated chip.
  auto send = [&](const bccmd::Pdu& r) { return ThroughDevice(device, r); };
  PsReply set = PsSet(send, &seq, 0x01BE, bccmd::STORE_RAM, {bccmd::BaudToPs(921600)});
  ASSERT_THAT(set.error, IsEmpty());
  ASSERT_EQ(set.status, bccmd::STATUS_OK);
  // The test reboots the device directly instead of sending a reset request, so what it checks is
  // which layers survive, not how a reset is asked for.
  device.Reboot(BccmdReset::Warm);
  EXPECT_EQ(device.LineRate(), 921600u) << "RAM survives a warm reset";
  device.Reboot(BccmdReset::Cold);
  EXPECT_EQ(device.LineRate(), 115200u) << "and is lost by a cold one";
}

// ---- the program's side against the chip ----

TEST(ClientPs, GetSetClearRoundTrip) {
  BccmdDevice device{PsStore(Bc4())};
  uint16_t seq = 0;
  auto send = [&](const bccmd::Pdu& r) { return ThroughDevice(device, r); };
  PsReply r = PsGet(send, &seq, 0x0001, bccmd::STORE_DEFAULT);
  ASSERT_THAT(r.error, IsEmpty());
  EXPECT_EQ(r.status, bccmd::STATUS_OK);
  EXPECT_THAT(r.words, ElementsAre(0x000E, 0xA517, 0x005B, 0x0002));
  // The description puts the address in its usual printed order, high byte first: NAP 0002 gives
  // 00:02, UAP gives 5B, and the LAP gives 0E:A5:17.
  EXPECT_EQ(DescribePsValue(0x0001, r.words),
            "&0001 (bdaddr) = 000e a517 005b 0002  (00:02:5B:0E:A5:17)");

  PsWords longValue(40, 0x1111);  // more than the first read's room: read again at 40
  ASSERT_EQ(PsSet(send, &seq, 0x0300, bccmd::STORE_RAM, longValue).status, bccmd::STATUS_OK);
  r = PsGet(send, &seq, 0x0300, bccmd::STORE_RAM);
  EXPECT_EQ(r.status, bccmd::STATUS_OK);
  EXPECT_EQ(r.words, longValue);

  ASSERT_EQ(PsClear(send, &seq, 0x0300, bccmd::STORE_RAM).status, bccmd::STATUS_OK);
  // The chip refuses this by status. An error text is kept for exchanges that failed or arguments
  // that cannot be sent, as with the empty value below.
  EXPECT_EQ(PsGet(send, &seq, 0x0300, bccmd::STORE_RAM).status, bccmd::STATUS_NO_VALUE);
  EXPECT_THAT(PsSet(send, &seq, 0x0300, 8, {}).error, HasSubstr("1 to 120 words"));
}

struct AnswerCase {
  const char* name;
  Bytes event;
  const char* error;
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}
class ClientReadAnswerRefuses : public ::testing::TestWithParam<AnswerCase> {};

// The reader is told to expect sequence 5 and the build id in every case, so the table's PDUs must
// keep those values except where a mismatch is the point.
TEST_P(ClientReadAnswerRefuses, ShortAndMalformedAnswers) {
  std::string error;
  EXPECT_FALSE(ReadAnswer(GetParam().event, 5, bccmd::VARID_BUILDID, &error));
  EXPECT_THAT(error, HasSubstr(GetParam().error));
}

Bytes Event(const Bytes& pdu) {
  return Channel2Event(pdu);
}

// The last three PDUs are well formed and differ from a good answer in one field each: type,
// sequence, then variable. That way each check is the only one that can refuse its case. The
// earlier ones fail at the event's descriptor or inside the PDU decoder.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClientReadAnswerRefuses,
    ::testing::Values(
        AnswerCase{"NotAnEvent", {0x02, 0x01, 0x20}, "no channel-2 event"},
        AnswerCase{"OtherDescriptor", {0x04, 0xFF, 0x02, 0xC7, 0x00}, "no channel-2 event"},
        AnswerCase{"EventHeaderOnly", {0x04, 0xFF, 0x01, 0xC2}, "short PDU: 0 bytes"},
        AnswerCase{"ShortPdu", Event({0x01, 0x00, 0x09, 0x00, 0x05, 0x00}), "short PDU: 6 bytes"},
        AnswerCase{"TruncatedPdu",
                   Event({0x01, 0x00, 0x09, 0x00, 0x05, 0x00, 0x19, 0x28, 0x00, 0x00, 0x5C, 0x0C}),
                   "9 words but only 6"},
        AnswerCase{"OddPdu", Event({0x01, 0x00, 0x05, 0x00, 0x05, 0x00, 0x19, 0x28, 0x00, 0x00, 1}),
                   "odd PDU size"},
        AnswerCase{"RequestEchoedNotAnswered",
                   Event(bccmd::Encode({bccmd::GETREQ, 5, bccmd::VARID_BUILDID, 0, {}})),
                   "not GETRESP"},
        AnswerCase{"OtherSequence",
                   Event(bccmd::Encode({bccmd::GETRESP, 4, bccmd::VARID_BUILDID, 0, {}})),
                   "another request"},
        AnswerCase{"OtherVariable",
                   Event(bccmd::Encode({bccmd::GETRESP, 5, bccmd::VARID_CHIPVER, 0, {}})),
                   "names chipver, not buildid"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientReadAnswer, TakesTheSizeFromThePacketNotTheOneByteLength) {
  // A PDU of 300 bytes: the event's parameter length wraps, the packet does not.
  bccmd::Pdu pdu{bccmd::GETRESP, 5, bccmd::VARID_BUILDID, 0, std::vector<uint16_t>(145, 7)};
  Bytes event = Event(bccmd::Encode(pdu));
  // The event has 304 bytes, so its parameters are 301 bytes and the field holds 301 & 0xFF = 45.
  // A reader that trusted it would cut the PDU short. The 145 value words and the five header
  // words make the 300 bytes of the PDU.
  event[2] = static_cast<uint8_t>((event.size() - 3) & 0xFF);
  std::string error;
  auto answer = ReadAnswer(event, 5, bccmd::VARID_BUILDID, &error);
  ASSERT_TRUE(answer) << error;
  EXPECT_EQ(answer->value.size(), 145u);
}

// ---- psload ----

class PsLoadAgainstChip : public ::testing::Test {
 protected:
  // Loads into RAM, the layer that Ram() inspects. The result is the number of failures, counting
  // unreadable lines and refused keys together.
  int Load(const std::string& text, bool keepGoing) {
    return PsLoad(ParsePsr(text), bccmd::STORE_RAM, keepGoing, send_, &seq_, &report_);
  }
  // Reads the chip's store directly, without the client code under test. A missing key gives 0, so
  // the tests use nonzero values for the keys they expect to be set.
  uint16_t Ram(uint16_t key) {
    PsWords v;
    return device_.Store().Get(key, bccmd::STORE_RAM, &v) == PsResult::Ok ? v.at(0) : 0;
  }
  BccmdDevice device_{PsStore(Bc4())};
  uint16_t seq_ = 0;
  // The transport is a member so that a test can replace it before calling Load, which passes on
  // whatever is there at that moment. It reaches device_ through this and keeps no copy.
  BccmdTransport send_ = [this](const bccmd::Pdu& r) { return ThroughDevice(device_, r); };
  std::vector<std::string> report_;
};

constexpr const char* kFile =
    "// settings for the test bench\n"
    "&01be = 0ebf // 921600\n"
    "&0100 = 0001\n"
    "this is no key\n"
    "&7fff = 0001 // the chip has no such key\n"
    "&0101 = 0002\n";

TEST_F(PsLoadAgainstChip, BadLinesStopItBeforeAnythingIsSent) {
  EXPECT_EQ(Load(kFile, false), 1);
  EXPECT_THAT(report_, ElementsAre("line 4: expected \"&KEY = WORD...\"",
                                   "nothing set: fix the file or use --keep-going"));
  EXPECT_EQ(Ram(0x01BE), 0);
}

TEST_F(PsLoadAgainstChip, StopsAtTheFirstRefusedKey) {
  EXPECT_EQ(Load("&01be = 0ebf\n&0100 = 0001 // ok\n&7fff = 0001\n&0101 = 0002\n", false), 1);
  EXPECT_THAT(report_, ElementsAre("line 1: &01be (uart_baud): ok", "line 2: &0100: ok",
                                   "line 3: &7fff: no access", "stopped at line 3"));
  EXPECT_EQ(Ram(0x0100), 1);
  EXPECT_EQ(Ram(0x0101), 0) << "nothing after the failure";
}

TEST_F(PsLoadAgainstChip, KeepGoingSetsEveryGoodKeyAndCountsTheRest) {
  EXPECT_EQ(Load(kFile, true), 2);
  EXPECT_THAT(report_,
              ElementsAre("line 4: expected \"&KEY = WORD...\"", "line 2: &01be (uart_baud): ok",
                          "line 3: &0100: ok", "line 5: &7fff: no access", "line 6: &0101: ok"));
  EXPECT_EQ(Ram(0x01BE), 0x0EBF);
  EXPECT_EQ(Ram(0x0101), 2);
}

TEST_F(PsLoadAgainstChip, AControllerThatStopsAnsweringEndsItEvenWithKeepGoing) {
  int calls = 0;
  send_ = [&calls](const bccmd::Pdu&) {
    ++calls;
    return BccmdExchange{std::nullopt, "no answer within 2000 ms"};
  };
  EXPECT_EQ(Load("&0100 = 1\n&0101 = 2\n", true), 1);
  // Keeping going applies to keys the chip refuses, not to a chip that is silent. One call shows
  // that the request is not repeated and the second key is not tried, which would cost another
  // timeout each.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(report_, ElementsAre("line 1: &0100: no answer within 2000 ms", "stopped at line 1"));
}

// ---- a UART at the wrong rate ----

TEST(UartAtAnotherRate, CloseRatesReadTheBytes) {
  const Bytes frame{0xC0, 0x00, 0x41, 0x00, 0xBE, 0xDA, 0xDC, 0xED, 0xED, 0xC0};
  EXPECT_EQ(ReceiveAtRate(frame.data(), frame.size(), 115200, 115200), frame);
  // The rate key's rounding (115234 baud) is far inside what a UART tolerates.
  EXPECT_EQ(ReceiveAtRate(frame.data(), frame.size(), 115234, 115200), frame);
  // 921630 is about what the key value 0x0EBF stands for: 3775 / 0.004096. It must count as
  // 921600, or a chip set through the key would not hear its host.
  EXPECT_TRUE(RatesMatch(921630, 921600));
  EXPECT_FALSE(RatesMatch(921600, 115200));
  // A rate of zero matches nothing, so an unknown rate is not mistaken for the right one.
  EXPECT_FALSE(RatesMatch(0, 115200));
}

TEST(UartAtAnotherRate, SamplesTheSendersBitsAtItsOwnBitTimes) {
  // 0x00 at twice the rate: nine zero bits then idle; the samples at 1, 3, 5... sender bit
  // times read the start bit, three zeros, then ones through a good stop bit.
  const Bytes zero{0x00};
  // Data bits arrive lowest first, so three zeros followed by five ones read as binary 11111000,
  // which is 0xF8.
  EXPECT_THAT(ReceiveAtRate(zero.data(), 1, 230400, 115200), ElementsAre(0xF8));
  // 0xFF at twice the rate: the start bit is gone by the middle of the receiver's: nothing.
  const Bytes ones{0xFF};
  EXPECT_THAT(ReceiveAtRate(ones.data(), 1, 230400, 115200), IsEmpty());
  // 0x00 at an eighth of the rate: zeros throughout the stop bit, a framing error: lost.
  EXPECT_THAT(ReceiveAtRate(zero.data(), 1, 115200, 921600), IsEmpty());
}

TEST(UartAtAnotherRate, NoFrameSurvivesEitherWay) {
  const Bytes frame{0xC0, 0x00, 0x41, 0x00, 0xBE, 0xDA, 0xDC, 0xED, 0xED, 0xC0};
  Bytes line;
  // Twenty copies in a row give the receiver many places to fall into step with the bits, so a
  // frame that could slip through by chance has more openings to do so.
  for (int i = 0; i < 20; ++i)
    line.insert(line.end(), frame.begin(), frame.end());
  // The pairs cover a sender that is faster and one that is slower, by factors of eight and two.
  // Only the first pair spells out its type; the element type of the list is deduced from it.
  for (auto [sent, read] : {std::pair<uint32_t, uint32_t>{921600, 115200},
                            {115200, 921600},
                            {115200, 57600},
                            {115200, 230400}}) {
    const Bytes got = ReceiveAtRate(line.data(), line.size(), sent, read);
    // The search leaves out the 0xC0 at both ends, so a frame body that got through would be found
    // even if its delimiters were damaged. Garbled bytes may come out; only the intact body may
    // not.
    EXPECT_EQ(std::search(got.begin(), got.end(), frame.begin() + 1, frame.end() - 1), got.end())
        << sent << " read at " << read;
  }
}

}  // namespace
}  // namespace bcsp_tools

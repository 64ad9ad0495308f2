// The persistent store as users work it, without a line: .psr text at its caps, the key
// table, psset answers that do not confirm the write, pslist/psread's key walk, pscheck's dry
// run, and the chip taking its address and name from the store at every boot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "bccmd_chip.h"
#include "fault_line.h"
#include "hci_side.h"
#include "ps_bccmd_handler.h"
#include "ps_store.h"

namespace bcsp_tools {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

PsChip Bc4() {
  return *FindPsChip("bc4");
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// ---- .psr text at its caps ----

struct PsrCase {
  const char* name;
  std::string text;
  size_t entries;
  std::vector<int> errorLines;
  const char* firstError;  // a part of the first error's message ("" when none)
};
void PrintTo(const PsrCase& c, std::ostream* os) {
  *os << c.name;
}
class PsrCaps : public ::testing::TestWithParam<PsrCase> {};

TEST_P(PsrCaps, BadLinesAreReportedAndTheRestIsRead) {
  const PsrCase& c = GetParam();
  const PsrFile f = ParsePsr(c.text);
  EXPECT_EQ(f.entries.size(), c.entries);
  std::vector<int> lines;
  for (const PsrError& e : f.errors)
    lines.push_back(e.line);
  EXPECT_EQ(lines, c.errorLines);
  if (!f.errors.empty()) {
    EXPECT_THAT(f.errors[0].message, HasSubstr(c.firstError));
  }
  for (const PsrError& e : f.errors) {
    for (char ch : e.message)
      EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "raw control character: " << e.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PsrCaps,
    ::testing::Values(
        PsrCase{"LineOverTheCap",
                "&0001 = 0001\n" + std::string(PSR_MAX_LINE + 1, ' ') + "\n&0002 = 0002\n",
                2,
                {2},
                "line longer than 4096 bytes"},
        PsrCase{
            "CommentAtTheCap", "&0001 = 0001 //" + std::string(PSR_MAX_LINE - 15, 'c'), 1, {}, ""},
        PsrCase{"ValueAtTheWordCap", "&0001 =" + Repeat(" 1", PSR_MAX_VALUE_WORDS), 1, {}, ""},
        PsrCase{"ValueOverTheWordCap",
                "&0001 =" + Repeat(" 1", PSR_MAX_VALUE_WORDS + 1),
                0,
                {1},
                "more than 120 value words"},
        PsrCase{
            "EscapeSequencesInAKey", "&\x1b[2J\x07 = 0001\n", 0, {1}, "bad key \"\\x1b[2J\\x07\""},
        PsrCase{"NulBytes", std::string("&00\0 = 1\n\0\0\n", 12), 0, {1, 2}, "\\x00"},
        PsrCase{"CrLfAndNoFinalNewline", "&0001 = 0001\r\n&0002 = 0002", 2, {}, ""},
        PsrCase{"OnlyTheFirstErrorsAreKept", Repeat("junk\n", PSR_MAX_ERRORS + 5), 0,
                [] {
                  std::vector<int> v;
                  for (size_t i = 1; i <= PSR_MAX_ERRORS; ++i)
                    v.push_back(static_cast<int>(i));
                  return v;
                }(),
                "expected"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PsrCaps, ErrorsPastTheKeptOnesAreCounted) {
  const PsrFile f = ParsePsr(Repeat("junk\n", PSR_MAX_ERRORS + 5));
  EXPECT_EQ(f.errors.size(), PSR_MAX_ERRORS);
  EXPECT_EQ(f.moreErrors, 5u);
}

TEST(PsrCaps, AFileAtTheSizeCapOfAnyShapeParses) {
  // Newlines only, one key a line, one line at the line cap after another.
  const std::string newlines(PSR_MAX_BYTES, '\n');
  EXPECT_FALSE(ParsePsr(newlines).HasErrors());
  const PsrFile keys = ParsePsr(Repeat("&1=1\n", PSR_MAX_BYTES / 5));
  EXPECT_EQ(keys.entries.size(), PSR_MAX_BYTES / 5);
  const PsrFile longLines = ParsePsr(Repeat(std::string(PSR_MAX_LINE + 1, 'x') + "\n", 250));
  EXPECT_EQ(longLines.errors.size(), PSR_MAX_ERRORS);
  EXPECT_EQ(longLines.moreErrors, 250 - PSR_MAX_ERRORS);
}

TEST(PsrCaps, WhatTheStoreWritesStaysUnderEveryCap) {
  // Every key the chip has, each with the longest value a write may give it.
  PsStore s(Bc4());
  PsTable all;
  for (uint16_t key = 0x0001; key <= 0x03FF; ++key) {
    ASSERT_EQ(s.Set(key, bccmd::STORE_FACTORY, PsWords(PSR_MAX_VALUE_WORDS, 0xFFFF)), PsResult::Ok);
    all[key] = PsWords(PSR_MAX_VALUE_WORDS, 0xFFFF);
  }
  EXPECT_EQ(s.Set(0x0001, bccmd::STORE_RAM, PsWords(PSR_MAX_VALUE_WORDS + 1, 1)), PsResult::TooBig);
  const std::string text = FormatPsr(all);
  EXPECT_LE(text.size(), PSR_MAX_BYTES);
  const PsrFile back = ParsePsr(text);
  EXPECT_FALSE(back.HasErrors());
  EXPECT_EQ(back.entries.size(), all.size());
}

// ---- the key table ----

TEST(PsKeyTable, NamesAreUniqueAndEveryRowSaysWhatItKnows) {
  std::set<std::string> names;
  std::set<uint16_t> keys;
  for (const PsKeyInfo& k : PsKeyTable()) {
    EXPECT_TRUE(keys.insert(k.key).second) << k.name;
    EXPECT_TRUE(PsStore::KnownKey(k.key)) << k.name;
    EXPECT_STRNE(k.meaning, "") << k.name;
    std::string all = std::string(k.name) + (*k.aliases != 0 ? "," : "") + k.aliases;
    for (size_t at = 0; at <= all.size();) {
      size_t end = all.find(',', at);
      if (end == std::string::npos) end = all.size();
      const std::string name = all.substr(at, end - at);
      EXPECT_TRUE(names.insert(name).second) << "name given twice: " << name;
      EXPECT_EQ(ParsePsKey(name), k.key) << name;
      at = end + 1;
    }
  }
  EXPECT_GE(keys.size(), 10u);
}

TEST(PsKeyTable, TheNamesUsersType) {
  const std::pair<const char*, uint16_t> cases[] = {{"baudrate", 0x01BE}, {"uart_baud", 0x01BE},
                                                    {"country", 0x0002},  {"COUNTRY", 0x0002},
                                                    {"bdaddr", 0x0001},   {"name", 0x0108}};
  for (const auto& [text, key] : cases)
    EXPECT_EQ(ParsePsKey(text), key) << text;
  EXPECT_EQ(DescribePsKey(0x0100), "&0100 (not in the key table: meaning unknown)");
  EXPECT_THAT(DescribePsKey(0x01BE), HasSubstr("&01be uart_baud (1 word): "));
  EXPECT_THAT(DescribePsKey(0x0002), HasSubstr("unknown"))
      << "a meaning the table does not know is said so";
}

// ---- psset: the answer must confirm the write ----

// The chip's real answer to the write, then changed as a hostile or broken controller would.
struct HostileCase {
  const char* name;
  std::function<void(Bytes* pdu)> change;
  const char* error;  // "" for an answer taken as it is
  uint16_t status = bccmd::STATUS_OK;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}
class PssetAnswer : public ::testing::TestWithParam<HostileCase> {};

void PutWord(Bytes* pdu, size_t index, uint16_t w) {
  pdu->at(2 * index) = static_cast<uint8_t>(w & 0xFF);
  pdu->at(2 * index + 1) = static_cast<uint8_t>(w >> 8);
}

TEST_P(PssetAnswer, IsASuccessOnlyWhenItConfirmsKeyLengthStoreAndValue) {
  const HostileCase& c = GetParam();
  BccmdDevice device{PsStore(Bc4())};
  auto send = [&](const bccmd::Pdu& request) {
    const Bytes bytes = bccmd::Encode(request);
    Bytes answer = *device.Handle(bytes.data(), bytes.size()).reply;
    c.change(&answer);
    BccmdExchange x;
    x.answer = ReadAnswer(Channel2Event(answer), request.seq, request.varId, &x.error);
    return x;
  };
  uint16_t seq = 1;
  const PsReply r = PsSet(send, &seq, 0x01BE, bccmd::STORE_RAM, {0x01D8});
  if (*c.error == 0) {
    EXPECT_THAT(r.error, IsEmpty());
    EXPECT_EQ(r.status, c.status);
  } else {
    EXPECT_THAT(r.error, HasSubstr(c.error));
  }
}

// Words of the answer: 0 type, 1 length, 2 seq, 3 varid, 4 status, 5 key, 6 length, 7 store,
// 8 the value.
INSTANTIATE_TEST_SUITE_P(
    Table, PssetAnswer,
    ::testing::Values(
        HostileCase{"AsTheChipAnswers", [](Bytes*) {}, ""},
        HostileCase{"AnotherKey", [](Bytes* p) { PutWord(p, 5, 0x01BF); },
                    "names &01bf (uart_config_bcsp), not &01be (uart_baud)"},
        HostileCase{"NoValue",
                    [](Bytes* p) {
                      p->resize(10);
                      PutWord(p, 1, 5);
                    },
                    "no PS value in it"},
        HostileCase{"FalseLength", [](Bytes* p) { PutWord(p, 6, 4); }, "length 4 words, not 1"},
        HostileCase{"LengthZero", [](Bytes* p) { PutWord(p, 6, 0); }, "length 0 words, not 1"},
        HostileCase{"AnotherValue", [](Bytes* p) { PutWord(p, 8, 0x0EBF); },
                    "value 0ebf, not 01d8"},
        HostileCase{"AnotherStore", [](Bytes* p) { PutWord(p, 7, bccmd::STORE_IMPLEMENTATION); },
                    "store 0x0001, not 0x0008"},
        HostileCase{"RefusedButEchoed",
                    [](Bytes* p) { PutWord(p, 4, bccmd::STATUS_PERMISSION_DENIED); }, "",
                    bccmd::STATUS_PERMISSION_DENIED},
        HostileCase{"FourKilobytesOfGarbage",
                    [](Bytes* p) {
                      Bytes g(4096);
                      for (size_t i = 0; i < g.size(); ++i)
                        g[i] = static_cast<uint8_t>(i * 37 + 11);
                      std::copy(p->begin(), p->begin() + 10, g.begin());  // header kept
                      PutWord(&g, 1, 2048);
                      *p = g;
                    },
                    "answer does not confirm the write"},
        HostileCase{"PaddingPastTheLengthFieldIsNoPartOfIt",
                    [](Bytes* p) { p->resize(4096, 0xA5); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PssetAnswer, ARefusalEchoedBackIsReportedByItsStatus) {
  BccmdDevice device{PsStore(Bc4())};
  uint16_t seq = 1;
  auto send = [&](const bccmd::Pdu& r) { return ThroughDevice(device, r); };
  const PsReply r = PsSet(send, &seq, 0x7FFF, bccmd::STORE_RAM, {1});
  EXPECT_THAT(r.error, IsEmpty());
  EXPECT_EQ(r.status, bccmd::STATUS_NO_ACCESS);
  const PsReply clear = PsClear(send, &seq, 0x0100, bccmd::STORE_RAM);
  EXPECT_THAT(clear.error, IsEmpty()) << "a clear is confirmed by length 0";
  EXPECT_EQ(clear.status, bccmd::STATUS_OK);
}

// ---- pslist and psread: the key walk ----

class PsWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Store().Set(0x0300, bccmd::STORE_RAM, {3}), PsResult::Ok);
    ASSERT_EQ(Store().Set(0x0100, bccmd::STORE_IMPLEMENTATION, {1, 2}), PsResult::Ok);
    ASSERT_EQ(Store().Set(0x01BE, bccmd::STORE_RAM, {0x0EBF}), PsResult::Ok);  // over ROM's
  }
  PsStore& Store() { return device_.Store(); }
  BccmdDevice device_{PsStore(Bc4())};
  uint16_t seq_ = 1;
  int requests_ = 0;
  BccmdTransport send_ = [this](const bccmd::Pdu& r) {
    ++requests_;
    return ThroughDevice(device_, r);
  };
};

TEST_F(PsWalk, ListsEveryKeyOnceInOrderForTheStoresNamed) {
  PsKeyList all = PsList(send_, &seq_, bccmd::STORE_DEFAULT);
  ASSERT_THAT(all.error, IsEmpty());
  EXPECT_THAT(all.keys, ElementsAre(0x0001, 0x0100, 0x01BE, 0x0300));
  EXPECT_EQ(requests_, 5) << "one per key and the one that ends the walk";
  EXPECT_THAT(PsList(send_, &seq_, bccmd::STORE_RAM).keys, ElementsAre(0x01BE, 0x0300));
  EXPECT_THAT(PsList(send_, &seq_, bccmd::STORE_ROM).keys, ElementsAre(0x0001, 0x01BE));
  Store().ColdReset();
  EXPECT_THAT(PsList(send_, &seq_, bccmd::STORE_DEFAULT).keys, ElementsAre(0x0001, 0x0100, 0x01BE));
  EXPECT_EQ(PsList(send_, &seq_, 0x0010).status, bccmd::STATUS_BAD_REQ);
}

TEST_F(PsWalk, PsreadTextLoadsBackIntoAnotherChip) {
  PsKeyList list = PsList(send_, &seq_, bccmd::STORE_DEFAULT);
  std::vector<std::pair<uint16_t, PsWords>> values;
  for (uint16_t key : list.keys) {
    PsReply r = PsGet(send_, &seq_, key, bccmd::STORE_DEFAULT);
    ASSERT_EQ(r.status, bccmd::STATUS_OK);
    values.emplace_back(key, r.words);
  }
  const std::string text = PsrText(values);
  EXPECT_THAT(text, HasSubstr("&01be = 0ebf // uart_baud\n"));
  BccmdDevice other{PsStore(Bc4())};
  uint16_t seq = 1;
  std::vector<std::string> report;
  auto send = [&](const bccmd::Pdu& r) { return ThroughDevice(other, r); };
  ASSERT_EQ(PsLoad(ParsePsr(text), bccmd::STORE_IMPLEMENTATION, false, send, &seq, &report), 0);
  for (const auto& [key, words] : values) {
    PsWords v;
    ASSERT_EQ(other.Store().Get(key, bccmd::STORE_IMPLEMENTATION, &v), PsResult::Ok);
    EXPECT_EQ(v, words);
  }
}

struct WalkCase {
  const char* name;
  std::function<void(bccmd::Pdu*)> change;
  const char* error;
};
void PrintTo(const WalkCase& c, std::ostream* os) {
  *os << c.name;
}
class PsWalkHostile : public PsWalk, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(PsWalkHostile, EndsTheWalkWithAReasonAndBoundedRequests) {
  const WalkCase& c = GetParam();
  send_ = [this, &c](const bccmd::Pdu& r) {
    ++requests_;
    BccmdExchange x = ThroughDevice(device_, r);
    if (x.answer) c.change(&*x.answer);
    return x;
  };
  const PsKeyList list = PsList(send_, &seq_, bccmd::STORE_DEFAULT);
  EXPECT_THAT(list.error, HasSubstr(c.error));
  EXPECT_LE(requests_, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PsWalkHostile,
    ::testing::Values(
        WalkCase{"Stuck",
                 [](bccmd::Pdu* p) { p->value[2] = p->value[0] == 0 ? 0x0100 : p->value[0]; },
                 "is not after"},
        WalkCase{"Backwards",
                 [](bccmd::Pdu* p) { p->value[2] = p->value[0] == 0 ? 0x0100 : 0x0001; },
                 "is not after"},
        WalkCase{"NoValueWords", [](bccmd::Pdu* p) { p->value.clear(); }, "no next key"},
        WalkCase{"AnswersAnotherStart", [](bccmd::Pdu* p) { p->value[0] = 0x0200; },
                 "no next key after &0000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PsWalkDevice, PsnextIsReadOnly) {
  BccmdDevice device{PsStore(Bc4())};
  BccmdExchange x =
      ThroughDevice(device, {bccmd::SETREQ, 1, bccmd::VARID_PS_NEXT, 0, {0, 0, 0x0001}});
  ASSERT_TRUE(x.answer) << x.error;
  EXPECT_EQ(x.answer->status, bccmd::STATUS_READ_ONLY);
}

// ---- pscheck: psload without writing ----

TEST(Pscheck, SaysWhatPsloadWouldDoAndWritesNothing) {
  BccmdDevice device{PsStore(Bc4())};
  ASSERT_EQ(device.Store().Set(0x0100, bccmd::STORE_RAM, {1}), PsResult::Ok);
  int writes = 0;
  auto send = [&](const bccmd::Pdu& r) {
    if (r.type == bccmd::SETREQ) ++writes;
    return ThroughDevice(device, r);
  };
  uint16_t seq = 1;
  std::vector<std::string> report;
  const PsrFile file =
      ParsePsr("&0100 = 0001\n&0101 = 0002 0003\n&01be = 0ebf\n&7fff = 0001\n&0102 = 0004\n");
  EXPECT_EQ(PsLoad(file, bccmd::STORE_RAM, false, send, &seq, &report, true), 1);
  EXPECT_THAT(report, ElementsAre("line 1: &0100: unchanged",
                                  "line 2: &0101: would set 0002 0003 (now unset)",
                                  "line 3: &01be (uart_baud): would set 0ebf (now unset)",
                                  "line 4: &7fff: no access", "stopped at line 4"));
  report.clear();
  EXPECT_EQ(PsLoad(file, bccmd::STORE_DEFAULT, true, send, &seq, &report, true), 1);
  EXPECT_THAT(report[2], "line 3: &01be (uart_baud): would set 0ebf (now 01d8)");
  EXPECT_THAT(report.back(), "line 5: &0102: would set 0004 (now unset)");
  EXPECT_EQ(writes, 0);
  PsWords v;
  EXPECT_EQ(device.Store().Get(0x0101, bccmd::STORE_DEFAULT, &v), PsResult::NoValue);

  report.clear();
  const PsrFile bad = ParsePsr("&0100 = 0001\nnot a line\n");
  EXPECT_EQ(PsLoad(bad, bccmd::STORE_RAM, false, send, &seq, &report, true), 1);
  EXPECT_THAT(report.back(), HasSubstr("psload would set nothing"));
}

// ---- the chip's identity follows its store at every boot ----

class NoLine : public LineSink {
 public:
  void Write(const uint8_t*, size_t, EmuTime) override {}
};

class BootIdentityTest : public ::testing::Test {
 protected:
  void Boot() {
    line_ = std::make_unique<FaultLine>(EmulatorConfig{}, &counters_, &sink_, &side_, &chip_);
    line_->Start(EmuTime{0});
  }
  const ControllerIdentity& Hci() const { return side_.Responder().Identity(); }
  PsStore& Store() { return chip_.Device().Store(); }
  void Reboot(RebootKind kind) { line_->Core().Restart(EmuTime{0}, kind); }

  PsBccmdHandler chip_{PsStore(Bc4())};
  LoopbackHciSide side_{ControllerIdentity{}};
  EmulatorCounters counters_;
  NoLine sink_;
  std::unique_ptr<FaultLine> line_;
};

const std::array<uint8_t, 6> kStored{0x33, 0x22, 0x11, 0x44, 0x66, 0x55};
const std::array<uint8_t, 6> kInRam{0x06, 0x05, 0x04, 0x03, 0x02, 0x01};

TEST_F(BootIdentityTest, AddressAndNameComeFromTheStoreAtEveryBoot) {
  ASSERT_EQ(Store().Set(bccmd::PSKEY_BDADDR, bccmd::STORE_IMPLEMENTATION,
                        BdAddrToPs({0x33, 0x22, 0x11, 0x44, 0x66, 0x55})),
            PsResult::Ok);
  Boot();
  EXPECT_EQ(Hci().bdAddr, kStored) << "the first boot";
  EXPECT_EQ(Hci().localName, "BCSP Emulator") << "no name key: the controller's own";

  ASSERT_EQ(Store().Set(bccmd::PSKEY_BDADDR, bccmd::STORE_RAM,
                        BdAddrToPs({0x06, 0x05, 0x04, 0x03, 0x02, 0x01})),
            PsResult::Ok);
  ASSERT_EQ(Store().Set(bccmd::PSKEY_DEVICE_NAME, bccmd::STORE_RAM, NameToPs("Bench")),
            PsResult::Ok);
  EXPECT_EQ(Hci().bdAddr, kStored) << "a key takes effect at the next boot, not before";
  Reboot(RebootKind::Warm);
  EXPECT_EQ(Hci().bdAddr, kInRam) << "a warm boot keeps RAM";
  EXPECT_EQ(Hci().localName, "Bench");
  Reboot(RebootKind::Restart);
  EXPECT_EQ(Hci().bdAddr, kInRam);
  Reboot(RebootKind::Cold);
  EXPECT_EQ(Hci().bdAddr, kStored) << "a cold boot has lost RAM";
  EXPECT_EQ(Hci().localName, "Bench") << "the name key is gone: the name stays";
}

TEST(PsName, PackedTwoCharactersAWordAndBack) {
  EXPECT_THAT(NameToPs("Alice"), ElementsAre(0x6C41, 0x6369, 0x0065));
  EXPECT_EQ(PsToName({0x6C41, 0x6369, 0x0065}), "Alice");
  EXPECT_EQ(PsToName({0x0041, 0x4242}), "A") << "ends at the first zero byte";
  EXPECT_THAT(NameToPs(""), IsEmpty());
}

}  // namespace
}  // namespace bcsp_tools

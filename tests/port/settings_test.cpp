// Line settings from the host and the registry configuration read at every open.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "link/link_layer.h"
#include "port/port_fixture.h"

namespace porttest {
namespace {

using SettingsTest = PortTest;

// Reads the line state from the simulated device, not from portState, so a setting that was stored
// but never put onto the line fails here. The two flow control fields are not compared.
void ExpectLine(uint32_t baud, uint8_t byteSize, uint8_t parity, uint8_t stopBits,
                uint8_t parityCheck) {
  const SerialLineState line = sim::LineState();
  EXPECT_EQ(line.baudRate, baud);
  EXPECT_EQ(line.byteSize, byteSize);
  EXPECT_EQ(line.parity, parity);
  EXPECT_EQ(line.stopBits, stopBits);
  EXPECT_EQ(line.parityCheck, parityCheck);
}

// With no pending record the open falls back to the built-in line: 57600 baud, 8 data bits, parity
// 0, stop code 0, and parity checking off because there is no parity.
TEST_F(SettingsTest, OpenWithoutRecordUses57600EightNoneOne) {
  ASSERT_NE(Open(), 0u);
  ExpectLine(57600, 8, 0, 0, 0);
}

// The open consumes the pending record, so the second open must return to the default line. The
// record has no field for parity checking: its last 0 is the reserved byte, and the 1 expected
// from the device follows from parity 2.
TEST_F(SettingsTest, RecordAppliesToOneOpenOnly) {
  const CommSettings even{115200, 7, 2, 2, 0};
  ASSERT_NE(SetDefaultCommSettings(&even), nullptr);
  ASSERT_NE(Open(), 0u);
  ExpectLine(115200, 7, 2, 2, 1);
  EXPECT_EQ(portState.pendingSettings, nullptr);
  CloseCommPort(0);

  ASSERT_NE(Open(), 0u);
  ExpectLine(57600, 8, 0, 0, 0);
}

TEST_F(SettingsTest, LaterRecordReplacesAndReleasesEarlierOne) {
  // Baseline for the block count below, which therefore does not depend on what the fixture has
  // already allocated.
  const size_t before = sim::LiveBlocks();
  const CommSettings first{9600, 8, 1, 0, 0};
  const CommSettings second{230400, 8, 0, 0, 0x5A};
  ASSERT_NE(SetDefaultCommSettings(&first), nullptr);
  CommSettings* kept = SetDefaultCommSettings(&second);
  ASSERT_NE(kept, nullptr);
  // The returned pointer is the module's own copy of the record, compared byte for byte so that
  // the reserved byte 0x5A is covered too.
  EXPECT_EQ(std::memcmp(kept, &second, sizeof(second)), 0);
  // Two records were set but only one more block is alive, so the second call must have released
  // the copy made by the first.
  EXPECT_EQ(sim::LiveBlocks(), before + 1);

  ASSERT_NE(Open(), 0u);
  ExpectLine(230400, 8, 0, 0, 0);
  EXPECT_EQ(portState.currentSettings.reserved, 0x5A);  // copied along, never used
}

// Runs without an open port and calls ApplyCommSettings directly. A refused call must not disturb
// the record already pending: the 9600 baud copy has to survive both failures and still be the one
// applied.
TEST(SettingsRecordTest, RefusesWithoutMemoryOrRecordAndKeepsPendingCopy) {
  const CommSettings first{9600, 8, 1, 0, 0};
  CommSettings* kept = SetDefaultCommSettings(&first);
  ASSERT_NE(kept, nullptr);

  // The hook answers true for every size, so each allocation fails until it is removed.
  sim::SetAllocFailure([](size_t) { return true; });
  const CommSettings second{19200, 8, 0, 0, 0};
  EXPECT_EQ(SetDefaultCommSettings(&second), nullptr);
  // Memory has to work again before the next call, otherwise its null result could come from the
  // failed allocation instead of the missing record.
  sim::SetAllocFailure(nullptr);
  EXPECT_EQ(SetDefaultCommSettings(nullptr), nullptr);

  EXPECT_EQ(portState.pendingSettings, kept);
  // Moves the pending copy into currentSettings and clears the pointer, which also leaves no
  // record behind in the global state.
  ApplyCommSettings();
  EXPECT_EQ(portState.currentSettings.baudRate, 9600u);
  EXPECT_EQ(portState.pendingSettings, nullptr);
}

TEST_F(SettingsTest, ConfigCommPortLeavesRunningPortAlone) {
  ASSERT_NE(Open(), 0u);
  // Changed behind the port's back, so that current settings (9600) and device (57600) differ. If
  // ConfigCommPort put the settings onto the line, the device would show 9600 afterwards.
  portState.currentSettings.baudRate = 9600;
  EXPECT_EQ(ConfigCommPort(0), 1);
  EXPECT_EQ(sim::LineState().baudRate, 57600u);
}

TEST(ConfigCommPortTest, FailsWithoutOpenPort) {
  EXPECT_EQ(ConfigCommPort(0), 0);
}

// ----- registry ------------------------------------------------------------------------------

struct RegistryName {
  // Held by address, so building the table does not read the key string; it is first read when a
  // test runs.
  const std::wstring* key;
  const wchar_t* name;
  uint32_t defaultValue;
};

// The values an open must create when they are missing, with their defaults. The first-open test
// walks this table, so a value without a row here goes unchecked by it.
const RegistryName kAllValues[] = {
    {&kPriorityKey, L"RxThread", 100},
    {&kPriorityKey, L"FSMThread", 100},
    {&kTimeoutKey, L"ReadIntervalTimeout", 1},
    {&kTimeoutKey, L"ReadTotalTimeoutMultiplier", 0},
    {&kTimeoutKey, L"ReadTotalTimeoutConstant", 1000},
    {&kTimeoutKey, L"WriteTotalTimeoutMultiplier", 0},
    {&kTimeoutKey, L"WriteTotalTimeoutConstant", 1000},
    {&kTimeoutKey, L"AdaptiveAckTimeout", 0},
};

// Returns 0xDEADBEEF when the value is missing or is not exactly four bytes long, a number no test
// here expects. The registry type is not looked at; callers that care compare it themselves.
uint32_t StoredDword(const std::wstring& key, const wchar_t* name) {
  sim::RegValue value;
  if (!sim::RegGet(key, name, &value) || value.data.size() != 4) return 0xDEADBEEF;
  uint32_t number;
  std::memcpy(&number, value.data.data(), 4);
  return number;
}

TEST_F(SettingsTest, FirstOpenWritesEveryMissingValueOnce) {
  ASSERT_NE(Open(), 0u);
  EXPECT_TRUE(sim::RegKeyExists(kPriorityKey));
  EXPECT_TRUE(sim::RegKeyExists(kTimeoutKey));
  for (const RegistryName& value : kAllValues) {
    // Narrows the name one character at a time, which is enough because the names are plain ASCII.
    SCOPED_TRACE(std::string(value.name, value.name + std::wcslen(value.name)));
    sim::RegValue stored;
    ASSERT_TRUE(sim::RegGet(*value.key, value.name, &stored));
    EXPECT_EQ(stored.type, PLAT_REG_DWORD);
    EXPECT_EQ(StoredDword(*value.key, value.name), value.defaultValue);
    EXPECT_EQ(sim::RegWriteCount(*value.key, value.name), 1);
  }
  // Writing the defaults to the registry is not enough: the same open must also hand them to the
  // device and to the receive thread.
  const PortTimeouts applied = sim::Timeouts();
  EXPECT_EQ(applied.readIntervalTimeout, 1u);
  EXPECT_EQ(applied.readTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(applied.readTotalTimeoutConstant, 1000u);
  EXPECT_EQ(applied.writeTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(applied.writeTotalTimeoutConstant, 1000u);
  EXPECT_EQ(sim::ThreadPriority(portState.rxThread), 100);
}

struct StoredValueCase {
  const char* label;
  const std::wstring* key;
  const wchar_t* name;
  uint32_t type;
  std::vector<uint8_t> data;
  // Each value ends up in a different place, such as the device time-outs, a thread or the link
  // layer, so every case brings its own reader. It is a plain function pointer: the lambdas cannot
  // capture and must return uint32_t.
  uint32_t (*observe)();  // the value the open went on with
  uint32_t expected;
  bool rewritten;  // replaced by the default (a 4-byte REG_DWORD)
};
void PrintTo(const StoredValueCase& c, std::ostream* os) {
  *os << c.label;
}

class StoredValueTest : public PortTest, public ::testing::WithParamInterface<StoredValueCase> {};

TEST_P(StoredValueTest, OpenUsesOrReplacesStoredValue) {
  const StoredValueCase& c = GetParam();
  // Planted before the open. This put is not expected to show in the write count below, which is 0
  // for a value that is kept and 1 for one that is replaced.
  sim::RegPut(*c.key, c.name, c.type, c.data);
  ASSERT_NE(Open(), 0u);
  EXPECT_EQ(c.observe(), c.expected);
  EXPECT_EQ(sim::RegWriteCount(*c.key, c.name), c.rewritten ? 1 : 0);
  sim::RegValue stored;
  ASSERT_TRUE(sim::RegGet(*c.key, c.name, &stored));
  if (c.rewritten) {
    EXPECT_EQ(stored.type, PLAT_REG_DWORD);
    EXPECT_EQ(StoredDword(*c.key, c.name), c.expected);
  } else {
    // A value that is used stays as it was stored. The two-byte case is widened only in memory and
    // remains two bytes in the registry.
    EXPECT_EQ(stored.data, c.data);
  }
}

// Eight bytes with the terminator, so it cannot pass as a four-byte number.
const std::vector<uint8_t> kText = {'1', 0, '2', 0, '3', 0, 0, 0};  // "123" as wide text

// Data bytes are little-endian: F4 01 00 00 is 0x01F4 = 500, and 10 27 00 00 is 0x2710 = 10000.
// The short value 2C 01 is filled up with zeros to 0x0000012C = 300. Size decides, not type:
// binary data of up to four bytes is accepted, while the eight-byte text gives way to the default
// 1.
INSTANTIATE_TEST_SUITE_P(
    Registry, StoredValueTest,
    ::testing::Values(StoredValueCase{"DwordReadTotalConstantIsUsed",
                                      &kTimeoutKey,
                                      L"ReadTotalTimeoutConstant",
                                      PLAT_REG_DWORD,
                                      {0xF4, 0x01, 0x00, 0x00},
                                      [] { return sim::Timeouts().readTotalTimeoutConstant; },
                                      500,
                                      false},
                      StoredValueCase{"TextLongerThanFourBytesIsReplaced", &kTimeoutKey,
                                      L"ReadIntervalTimeout", PLAT_REG_SZ, kText,
                                      [] { return sim::Timeouts().readIntervalTimeout; }, 1, true},
                      StoredValueCase{"FourBytesOfAnyTypeAreANumber",
                                      &kTimeoutKey,
                                      L"WriteTotalTimeoutConstant",
                                      PLAT_REG_BINARY,
                                      {0x10, 0x27, 0x00, 0x00},
                                      [] { return sim::Timeouts().writeTotalTimeoutConstant; },
                                      10000,
                                      false},
                      StoredValueCase{"ShortValueIsZeroFilled",
                                      &kTimeoutKey,
                                      L"ReadTotalTimeoutMultiplier",
                                      PLAT_REG_BINARY,
                                      {0x2C, 0x01},
                                      [] { return sim::Timeouts().readTotalTimeoutMultiplier; },
                                      300,
                                      false},
                      StoredValueCase{"RxThreadPriority",
                                      &kPriorityKey,
                                      L"RxThread",
                                      PLAT_REG_DWORD,
                                      {90, 0, 0, 0},
                                      [] {
                                        // Asks for the priority the receive thread really has, not
                                        // for the stored number.
                                        return static_cast<uint32_t>(
                                            sim::ThreadPriority(portState.rxThread));
                                      },
                                      90,
                                      false},
                      StoredValueCase{"FsmThreadPriority",
                                      &kPriorityKey,
                                      L"FSMThread",
                                      PLAT_REG_DWORD,
                                      {120, 0, 0, 0},
                                      [] { return static_cast<uint32_t>(fsmPriority.load()); },
                                      120,
                                      false},
                      // What the link engine took from it: the adaptive retransmission time.
                      StoredValueCase{"AdaptiveAckTimeoutTurnsItOn",
                                      &kTimeoutKey,
                                      L"AdaptiveAckTimeout",
                                      PLAT_REG_DWORD,
                                      {1, 0, 0, 0},
                                      [] { return uint32_t{linkLayer.adaptiveAck.on}; },
                                      1,
                                      false}),
    [](const ::testing::TestParamInfo<StoredValueCase>& info) { return info.param.label; });

// The priority lives in rxPriority, which closing the port does not reset. Had the second open
// started again from the default, it would show 100 instead of 80.
TEST_F(SettingsTest, PrioritiesReadOnceOutliveThePort) {
  sim::RegPutDword(kPriorityKey, L"RxThread", 80);
  ASSERT_NE(Open(), 0u);
  CloseCommPort(0);

  // The key now cannot be opened: the value read at the last open stays in force.
  sim::RegFailKey(kPriorityKey, true);
  ASSERT_NE(Open(), 0u);
  EXPECT_EQ(rxPriority.load(), 80);
  EXPECT_EQ(sim::ThreadPriority(portState.rxThread), 80);
}

// Unlike the priorities it lasts one open, as the time-outs do: a key that cannot be read
// leaves the fixed retransmission time.
TEST_F(SettingsTest, AdaptiveAckTimeoutLastsOneOpen) {
  sim::RegPutDword(kTimeoutKey, L"AdaptiveAckTimeout", 1);
  ASSERT_NE(Open(), 0u);
  EXPECT_EQ(linkLayer.adaptiveAck.on, 1);
  CloseCommPort(0);
  sim::RegFailKey(kTimeoutKey, true);
  ASSERT_NE(Open(), 0u);
  EXPECT_EQ(linkLayer.adaptiveAck.on, 0);
}

// The replacement for an unusable priority is the value in force, not the built-in default: the
// first open reads 70, the text then overwrites it, and the second open writes 70 back where a
// first open would write 100.
TEST_F(SettingsTest, MissingPriorityIsWrittenBackWithValueReadEarlier) {
  sim::RegPutDword(kPriorityKey, L"FSMThread", 70);
  ASSERT_NE(Open(), 0u);
  CloseCommPort(0);

  sim::RegPut(kPriorityKey, L"FSMThread", PLAT_REG_SZ, kText);
  ASSERT_NE(Open(), 0u);
  EXPECT_EQ(fsmPriority.load(), 70);
  EXPECT_EQ(StoredDword(kPriorityKey, L"FSMThread"), 70u);
}

// A failing time-out key must not fail the open. The device gets the default time-outs, and the
// priority key is handled independently.
TEST_F(SettingsTest, TimeoutKeyThatCannotBeCreatedLeavesDefaults) {
  sim::RegFailKey(kTimeoutKey, true);
  ASSERT_NE(Open(), 0u);
  EXPECT_FALSE(sim::RegKeyExists(kTimeoutKey));
  EXPECT_EQ(sim::Timeouts().readIntervalTimeout, 1u);
  EXPECT_EQ(sim::Timeouts().writeTotalTimeoutConstant, 1000u);
  EXPECT_EQ(StoredDword(kPriorityKey, L"RxThread"), 100u);  // the other key is still written
}

// Each of the three addresses is left out in turn. The check has to come before any registry
// access, since even creating a key would be noticed; both keys must therefore be absent when the
// test starts.
TEST(ReadRegistryConfigTest, RefusesMissingAddressAndTouchesNothing) {
  PortTimeouts timeouts = DefaultPortTimeouts();
  int32_t rx = 100;
  int32_t fsm = 100;
  EXPECT_EQ(ReadRegistryConfig(nullptr, &rx, &fsm), 0);
  EXPECT_EQ(ReadRegistryConfig(&timeouts, nullptr, &fsm), 0);
  EXPECT_EQ(ReadRegistryConfig(&timeouts, &rx, nullptr), 0);
  EXPECT_FALSE(sim::RegKeyExists(kPriorityKey));
  EXPECT_FALSE(sim::RegKeyExists(kTimeoutKey));
}

}  // namespace
}  // namespace porttest

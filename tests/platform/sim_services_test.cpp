// The sim backend's registry, captured output and memory accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "support/platform.h"

namespace {

// Drives the sim backend through the Plat calls and reads the effects back through the sim
// namespace, which also plants values and injects failures. The registry tests share a fixture
// that holds one open key, and its path is the one the sim calls are asked about. The output tests
// advance virtual time and then expect exact stamps and counts, so they need a clock at zero and
// empty captures when they start. The memory and handle tests compare against a count taken
// beforehand, so blocks or handles that are already live do not disturb them.
const wchar_t kTimeoutKey[] = L"SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout";

// ----- registry -----------------------------------------------------------------------------

class SimRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key_));
  }
  void TearDown() override { PlatRegCloseKey(key_); }
  // GoogleTest runs TearDown even when the assertion in SetUp fails, so the handle needs a defined
  // value from the start.
  PlatRegKey key_ = 0;
};

TEST_F(SimRegistry, CreateMakesTheKeyAndItsParents) {
  EXPECT_NE(key_, 0u);
  EXPECT_TRUE(sim::RegKeyExists(kTimeoutKey));
  // An ancestor of the created key, spelled in another case: one lookup covers both parent
  // creation and case-insensitive paths.
  EXPECT_TRUE(sim::RegKeyExists(L"software\\qel corporation"));
  EXPECT_FALSE(sim::RegKeyExists(L"SOFTWARE\\Other"));
}

struct Query {
  const char* name;
  std::vector<uint8_t> stored;  // empty: no value
  // Buffer size announced to the query. It must stay below the 8 bytes of the test's array,
  // because the byte after the returned data is inspected too.
  uint32_t sizeIn;
  bool ok;
  uint32_t sizeOut;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Query& query, std::ostream* os) {
  *os << query.name;
}

class SimRegistryQuery : public SimRegistry, public ::testing::WithParamInterface<Query> {};

TEST_P(SimRegistryQuery, ReportsDataOrTheSizeNeeded) {
  const Query& q = GetParam();
  if (!q.stored.empty())
    sim::RegPut(kTimeoutKey, L"ReadIntervalTimeout", PLAT_REG_BINARY, q.stored);
  uint8_t data[8];
  // The filler is a byte that no case stores, so an overrun shows. In SmallerThanBuffer two bytes
  // come back and data[2] must still be 0xEE, although the announced size of 4 would have allowed
  // writing there.
  std::memset(data, 0xEE, sizeof data);
  uint32_t size = q.sizeIn;
  uint32_t type = 0;
  EXPECT_EQ(PlatRegQueryValue(key_, L"ReadIntervalTimeout", &type, data, &size), q.ok);
  // A missing value only has to fail; size and type are not checked, so the sizeOut of that case
  // is never compared.
  if (q.stored.empty()) return;
  // A failed query for an existing value still reports its type and full length: TooLarge passes 4
  // in and gets 6 back.
  EXPECT_EQ(size, q.sizeOut);
  EXPECT_EQ(type, PLAT_REG_BINARY);
  if (q.ok) {
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), q.stored);
    EXPECT_EQ(data[size], 0xEE);  // nothing written past the data
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimRegistryQuery,
                         ::testing::Values(Query{"Missing", {}, 4, false, 0},
                                           Query{"FitsExactly", {1, 2, 3, 4}, 4, true, 4},
                                           Query{"SmallerThanBuffer", {7, 8}, 4, true, 2},
                                           Query{"TooLarge", {1, 2, 3, 4, 5, 6}, 4, false, 6},
                                           Query{"ZeroBuffer", {9}, 0, false, 1}),
                         [](const ::testing::TestParamInfo<Query>& info) {
                           return info.param.name;
                         });

TEST_F(SimRegistry, SetDwordIsCountedAndMatchedCaseInsensitively) {
  EXPECT_TRUE(PlatRegSetDword(key_, L"ReadTotalTimeoutConstant", 1000));
  // The second spelling must reach the same value, or the count below would be 1 instead of 2.
  EXPECT_TRUE(PlatRegSetDword(key_, L"readtotaltimeoutconstant", 500));
  EXPECT_EQ(sim::RegWriteCount(kTimeoutKey, L"ReadTotalTimeoutConstant"), 2);
  sim::RegPutDword(kTimeoutKey, L"ReadTotalTimeoutConstant", 7);  // a test's put is no write
  EXPECT_EQ(sim::RegWriteCount(L"software\\QEL CORPORATION\\corvane\\drivers\\bcsp\\timeout",
                               L"ReadTotalTimeoutConstant"),
            2);

  EXPECT_TRUE(PlatRegSetDword(key_, L"WriteTotalTimeoutConstant", 0x01020304));
  sim::RegValue value;
  ASSERT_TRUE(sim::RegGet(kTimeoutKey, L"WriteTotalTimeoutConstant", &value));
  EXPECT_EQ(value.type, PLAT_REG_DWORD);
  uint32_t read = 0;
  // Fatal on purpose: the copy below reads four bytes and must not run on a shorter vector.
  ASSERT_EQ(value.data.size(), sizeof read);
  std::memcpy(&read, value.data.data(), sizeof read);
  EXPECT_EQ(read, 0x01020304u);
}

// A value that fits is read and left alone; a missing or too long one gets the fallback.
TEST_F(SimRegistry, QueryOrSetWritesTheFallbackOnlyForWhatCannotBeRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stored;  // empty: no value
    bool read;
  } const cases[] = {
      {"Present", {5, 0, 0, 0}, true},
      {"Short", {5}, true},
      {"Missing", {}, false},
      {"TooLong", {1, 2, 3, 4, 5}, false},
  };
  for (const Case& c : cases) {
    // Each case uses its own name as the value name, so stored data and write counts do not mix
    // under the shared key. Widening char by char is enough for these ASCII names.
    const std::wstring name(c.name, c.name + std::strlen(c.name));
    if (!c.stored.empty()) sim::RegPut(kTimeoutKey, name, PLAT_REG_BINARY, c.stored);
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    uint32_t type = 0;
    EXPECT_EQ(PlatRegQueryOrSetDword(key_, name.c_str(), &type, data, &size, 1000), c.read)
        << c.name;
    // RegPut is not counted, so a planted value that is read stays at 0 writes and a fallback
    // shows as exactly 1.
    EXPECT_EQ(sim::RegWriteCount(kTimeoutKey, name), c.read ? 0 : 1) << c.name;
    sim::RegValue value;
    ASSERT_TRUE(sim::RegGet(kTimeoutKey, name, &value)) << c.name;
    if (c.read) {
      EXPECT_EQ(std::vector<uint8_t>(data, data + size), c.stored) << c.name;
    } else {
      // The fallback 1000 is 0x3E8, stored low byte first as e8 03 00 00. For TooLong these four
      // bytes replace the five planted ones.
      EXPECT_EQ(value.data, (std::vector<uint8_t>{0xe8, 0x03, 0, 0})) << c.name;
    }
  }
}

TEST_F(SimRegistry, FailedKeyAndClosedHandleAreRefused) {
  const wchar_t priority[] = L"SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Priority";
  sim::RegFailKey(priority, true);
  PlatRegKey other = 0;
  EXPECT_FALSE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, priority, &other));
  EXPECT_FALSE(sim::RegKeyExists(priority));
  // The injected failure lasts until it is switched off; the create below must succeed to give a
  // real handle for the closed-handle check.
  sim::RegFailKey(priority, false);
  EXPECT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, priority, &other));
  PlatRegCloseKey(other);
  EXPECT_FALSE(PlatRegSetDword(other, L"RxThread", 100));
}

// ----- captured output ----------------------------------------------------------------------

TEST(SimOutput, DebugLinesAreFormattedAndStampedWithVirtualTime) {
  sim::RunFor(42);
  PlatDebugOutput(L"[QEL BCSP]WARNING : Write UART fail (0x%08x).\r\n", 0x1Fu);
  PlatDebugOutput(L"[QEL BCSP]ERROR : %s do not exist.\r\n", L"COM9");
  EXPECT_EQ(sim::DebugTexts(),
            (std::vector<std::string>{"[QEL BCSP]WARNING : Write UART fail (0x0000001f).\r\n",
                                      "[QEL BCSP]ERROR : COM9 do not exist.\r\n"}));
  std::vector<sim::DebugLine> lines = sim::DebugLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].time, 42u);
  sim::ClearDebugLines();
  EXPECT_TRUE(sim::DebugLines().empty());
}

TEST(SimOutput, BroadcastsAreCaptured) {
  sim::RunFor(5);
  PlatBroadcastMessage(PLAT_BROADCAST_ALL, 0x500, 1, 2);
  std::vector<sim::Message> messages = sim::Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].time, 5u);
  EXPECT_EQ(messages[0].target, PLAT_BROADCAST_ALL);
  EXPECT_EQ(messages[0].message, 0x500u);
  EXPECT_EQ(messages[0].wParam, 1u);
  EXPECT_EQ(messages[0].lParam, 2u);
}

// ----- memory and handles -------------------------------------------------------------------

TEST(SimMemory, LiveBlocksCountAndFailureHook) {
  const size_t before = sim::LiveBlocks();
  void* a = PlatAlloc(16);
  void* b = PlatAlloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(sim::LiveBlocks(), before + 2);

  // The hook sees the requested size and refuses when it returns true, so 32 fails while 33 still
  // succeeds.
  sim::SetAllocFailure([](size_t size) { return size == 32; });
  EXPECT_EQ(PlatAlloc(32), nullptr);
  void* c = PlatAlloc(33);
  EXPECT_NE(c, nullptr);
  // With the hook removed, the size refused above must succeed again.
  sim::SetAllocFailure(nullptr);
  void* d = PlatAlloc(32);
  EXPECT_NE(d, nullptr);

  for (void* p : {a, b, c, d})
    PlatFree(p);
  PlatFree(nullptr);
  EXPECT_EQ(sim::LiveBlocks(), before);
}

TEST(SimMemory, HandleCreationFailsOnRequestAndIsCounted) {
  sim::SetHandleCreateFailure(true);
  EXPECT_EQ(PlatEventCreate(), nullptr);
  EXPECT_EQ(PlatMutexCreate(), nullptr);
  sim::SetHandleCreateFailure(false);
  // Taken after the refused creations, so the difference covers just the two handles made below.
  const size_t before = sim::LiveHandles();
  PlatEvent event = PlatEventCreate();
  PlatMutex mutex = PlatMutexCreate();
  EXPECT_EQ(sim::LiveHandles(), before + 2);
  PlatMutexLock(mutex);
  PlatMutexUnlock(mutex);
  PlatEventClose(event);
  PlatMutexClose(mutex);
  EXPECT_EQ(sim::LiveHandles(), before);
}

}  // namespace

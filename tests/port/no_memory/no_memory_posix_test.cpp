// No memory while the registry file is parsed and the device name converted: the C++ library
// throws std::bad_alloc there, which must end as the call's failure result, never unwind into
// the core or across the C interface (where it would abort the host).
//
// The program's operator new and delete are the counting ones (fixtures/counting_heap), so it
// is kept apart from the other port tests; they behave as usual until a test arms the failure
// for its own thread.
#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "bcsp/bcsp.h"
#include "fixtures/counting_heap.h"
#include "fixtures/registry_shapes.h"
#include "port/posix_fixture.h"
#include "port/settings.h"
#include "support/platform.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kTimeoutKey[] = L"SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout";

class NoMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(porttest::UseScratchRegistry("registry.reg", &dir_, &file_));
    std::ofstream(file_, std::ios::binary)
        << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout]\n"
        << "\"ReadTotalTimeoutConstant\"=dword:000001f4\n";
  }
  void TearDown() override {
    bcsp_test::FailAllocations(false);
    bcsp_test::FailAllocationAfter(-1);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
  fs::path file_;
};

TEST_F(NoMemoryTest, RegistryServicesFailWithEnomem) {
  PlatRegKey key = 0;
  bcsp_test::FailAllocations(true);
  const bool created = PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key);
  const uint32_t error = PlatGetLastError();
  bcsp_test::FailAllocations(false);
  EXPECT_FALSE(created);
  EXPECT_EQ(error, static_cast<uint32_t>(ENOMEM));

  // With memory again the same file serves as before.
  ASSERT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key));
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  bcsp_test::FailAllocations(true);
  const bool queried = PlatRegQueryValue(key, L"ReadTotalTimeoutConstant", nullptr, data, &size);
  const bool set = PlatRegSetDword(key, L"WriteTotalTimeoutConstant", 7);
  bcsp_test::FailAllocations(false);
  EXPECT_FALSE(queried);
  EXPECT_FALSE(set);
  size = sizeof data;
  EXPECT_TRUE(PlatRegQueryValue(key, L"ReadTotalTimeoutConstant", nullptr, data, &size));
  EXPECT_EQ(data[0] | (data[1] << 8), 0x1f4);
  PlatRegCloseKey(key);
}

// The whole open under the same condition: the registry keeps its defaults, the device name
// cannot be converted, and the host gets 0 rather than an exception.
TEST_F(NoMemoryTest, OpenCommPortReturnsZero) {
  char name[] = "/dev/null";
  bcsp_test::FailAllocations(true);
  const uintptr_t handle = OpenCommPort(name);
  bcsp_test::FailAllocations(false);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(CloseCommPort(0), 1);
}

// Key creation failing at each of its allocations in turn: no handle and nothing left behind.
TEST_F(NoMemoryTest, FailedKeyCreationLeavesNoEntryBehind) {
  PlatRegKey key = 0;
  ASSERT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key));  // fills the caches
  PlatRegCloseKey(key);
  const long baseline = bcsp_test::LiveBlocks();
  bool created = false;
  for (long n = 0; n < 200 && !created; ++n) {
    key = 12345;
    bcsp_test::FailAllocationAfter(n);
    created = PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key);
    bcsp_test::FailAllocationAfter(-1);
    if (created) break;
    EXPECT_EQ(key, 0u) << "allocation " << n;
    EXPECT_EQ(bcsp_test::LiveBlocks(), baseline) << "allocation " << n << " failed";
  }
  ASSERT_TRUE(created);
  PlatRegCloseKey(key);
  EXPECT_EQ(bcsp_test::LiveBlocks(), baseline);
}

// ----- what an open's registry reading costs, for files of every shape up to the cap ------

constexpr size_t kCap = size_t{1} << 20;
class RegistryCostTest : public NoMemoryTest, public ::testing::WithParamInterface<std::string> {};

// The memory an open's registry reading holds at once, whatever the file's shape: a few
// copies of the file at most (it was about 700 bytes per byte of newlines).
TEST_P(RegistryCostTest, MemoryStaysAFewTimesTheFileSize) {
  const std::string text = bcsp_test::RegistryShape(GetParam(), kCap - 1024);
  std::ofstream(file_, std::ios::binary) << text;
  PortTimeouts timeouts = DefaultPortTimeouts();
  int32_t rx = 100;
  int32_t fsm = 100;
  const size_t before = bcsp_test::LiveBytes();
  bcsp_test::ResetPeak();
  ASSERT_EQ(ReadRegistryConfig(&timeouts, &rx, &fsm), 1);
  const size_t peak = bcsp_test::PeakBytes() - before;
  EXPECT_LE(peak, 4 * text.size()) << GetParam() << ": " << peak << " bytes at once";
  EXPECT_EQ(rx, 100);
  EXPECT_EQ(timeouts.readTotalTimeoutConstant, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RegistryCostTest,
                         ::testing::ValuesIn(bcsp_test::RegistryShapeNames()),
                         [](const auto& info) { return info.param; });

}  // namespace

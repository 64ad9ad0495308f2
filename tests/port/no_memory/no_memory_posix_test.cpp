// No memory while the registry file is parsed and the device name converted: the C++ library
// throws std::bad_alloc there, which must end as the call's failure result, never unwind into
// the core or across the C interface (where it would abort the host).
//
// The failing allocator (tests/fixtures/failing_alloc) refuses operator new while a test arms
// it; malloc, and so PlatAlloc, goes on working. It replaces the allocator of its program, so
// this test is a program of its own.
#include <errno.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bcsp/bcsp.h"
#include "fixtures/failing_alloc/failing_alloc.h"
#include "port/posix_fixture.h"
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
    failalloc::Disarm();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
  fs::path file_;
};

TEST_F(NoMemoryTest, RegistryServicesFailWithEnomem) {
  PlatRegKey key = 0;
  failalloc::Arm(1, failalloc::Mode::FromN, failalloc::Source::OperatorNew);
  const bool created = PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key);
  const uint32_t error = PlatGetLastError();
  failalloc::Disarm();
  EXPECT_FALSE(created);
  EXPECT_EQ(error, static_cast<uint32_t>(ENOMEM));

  // With memory again the same file serves as before.
  ASSERT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key));
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  failalloc::Arm(1, failalloc::Mode::FromN, failalloc::Source::OperatorNew);
  const bool queried = PlatRegQueryValue(key, L"ReadTotalTimeoutConstant", nullptr, data, &size);
  const bool set = PlatRegSetDword(key, L"WriteTotalTimeoutConstant", 7);
  failalloc::Disarm();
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
  failalloc::Arm(1, failalloc::Mode::FromN, failalloc::Source::OperatorNew);
  const uintptr_t handle = OpenCommPort(name);
  failalloc::Disarm();
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(CloseCommPort(0), 1);
}

}  // namespace

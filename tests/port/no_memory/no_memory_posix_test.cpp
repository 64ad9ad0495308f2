// No memory while the registry file is parsed and the device name converted: the C++ library
// throws std::bad_alloc there, which must end as the call's failure result, never unwind into
// the core or across the C interface (where it would abort the host).
//
// This file replaces the global operator new and delete of its own test program (it is kept
// apart from the other port tests for that reason); they behave as usual until a test arms
// the failure for its own thread.
#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "bcsp/bcsp.h"
#include "port/posix_fixture.h"
#include "support/platform.h"

namespace {

thread_local bool failNew = false;

}  // namespace

// The replacements are a matching malloc/free pair; the compiler cannot see that once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  if (failNew) throw std::bad_alloc();
  if (void* block = malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  free(block);
}
void operator delete(void* block) noexcept {
  free(block);
}
void operator delete[](void* block) noexcept {
  free(block);
}
void operator delete(void* block, size_t) noexcept {
  free(block);
}
void operator delete[](void* block, size_t) noexcept {
  free(block);
}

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
    failNew = false;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
  fs::path file_;
};

TEST_F(NoMemoryTest, RegistryServicesFailWithEnomem) {
  PlatRegKey key = 0;
  failNew = true;
  const bool created = PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key);
  const uint32_t error = PlatGetLastError();
  failNew = false;
  EXPECT_FALSE(created);
  EXPECT_EQ(error, static_cast<uint32_t>(ENOMEM));

  // With memory again the same file serves as before.
  ASSERT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key));
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  failNew = true;
  const bool queried = PlatRegQueryValue(key, L"ReadTotalTimeoutConstant", nullptr, data, &size);
  const bool set = PlatRegSetDword(key, L"WriteTotalTimeoutConstant", 7);
  failNew = false;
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
  failNew = true;
  const uintptr_t handle = OpenCommPort(name);
  failNew = false;
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(CloseCommPort(0), 1);
}

}  // namespace

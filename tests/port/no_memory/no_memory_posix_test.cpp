// No memory while the registry file is parsed and the device name converted: the C++ library
// throws std::bad_alloc there, which must end as the call's failure result, never unwind into
// the core or across the C interface (where it would abort the host).
//
// This file replaces the global operator new and delete of its own test program (it is kept
// apart from the other port tests for that reason); they behave as usual until a test arms
// the failure for its own thread.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "bcsp/bcsp.h"
#include "port/posix_fixture.h"
#include "port/settings.h"
#include "support/platform.h"

namespace {

thread_local bool failNew = false;
// Counts this thread's allocations down; the one that finds it at 0 fails. -1: none fails.
thread_local long failCountdown = -1;

// What is allocated, counted over all threads; each block carries its size in front.
std::atomic<long> liveBlocks{0};
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t size) {
  if (failNew || (failCountdown >= 0 && failCountdown-- == 0)) throw std::bad_alloc();
  auto* block = static_cast<unsigned char*>(malloc(kHeader + size));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(block) = size;
  liveBlocks.fetch_add(1);
  const size_t live = liveBytes.fetch_add(size) + size;
  size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return block + kHeader;
}

void Release(void* data) {
  if (data == nullptr) return;
  auto* block = static_cast<unsigned char*>(data) - kHeader;
  liveBlocks.fetch_sub(1);
  liveBytes.fetch_sub(*reinterpret_cast<size_t*>(block));
  free(block);
}

}  // namespace

// The replacements are a matching malloc/free pair; the compiler cannot see that once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  return Allocate(size);
}
void* operator new[](size_t size) {
  return Allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  Release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  Release(block);
}
void operator delete(void* block) noexcept {
  Release(block);
}
void operator delete[](void* block) noexcept {
  Release(block);
}
void operator delete(void* block, size_t) noexcept {
  Release(block);
}
void operator delete[](void* block, size_t) noexcept {
  Release(block);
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
    failCountdown = -1;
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

// Key creation failing at each of its allocations in turn: no handle and nothing left behind.
TEST_F(NoMemoryTest, FailedKeyCreationLeavesNoEntryBehind) {
  PlatRegKey key = 0;
  ASSERT_TRUE(PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key));  // fills the caches
  PlatRegCloseKey(key);
  const long baseline = liveBlocks.load();
  bool created = false;
  for (long n = 0; n < 200 && !created; ++n) {
    key = 12345;
    failCountdown = n;
    created = PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, kTimeoutKey, &key);
    failCountdown = -1;
    if (created) break;
    EXPECT_EQ(key, 0u) << "allocation " << n;
    EXPECT_EQ(liveBlocks.load(), baseline) << "allocation " << n << " failed";
  }
  ASSERT_TRUE(created);
  PlatRegCloseKey(key);
  EXPECT_EQ(liveBlocks.load(), baseline);
}

// ----- what an open's registry reading costs, for files of every shape up to the cap ------

constexpr size_t kCap = size_t{1} << 20;
constexpr char kSection[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout]";

// Files of about `size` bytes, each a shape that once cost far more than its size.
std::string Shape(const std::string& name, size_t size) {
  std::string text = std::string("Windows Registry Editor Version 5.00\n\n") + kSection + "\n";
  if (name == "Newlines") {
    text.append(size - text.size(), '\n');
  } else if (name == "OneLine") {
    text += "\"Junk\"=\"";
    text.append(size - text.size() - 1, 'x');
    text += "\"";
  } else if (name == "ContinuationLines") {
    text += "\"Junk\"=hex:00,\\\n";
    while (text.size() + 16 < size)
      text += " 0,\\\n";
    text += " 00\n";
  } else if (name == "MixedLineEnds") {
    while (text.size() + 3 < size)
      text += (text.size() % 2 == 0) ? "\r\n" : "\n";
  } else if (name == "ManyValues") {
    for (int i = 0; text.size() + 40 < size; ++i)
      text += "\"Value" + std::to_string(i) + "\"=dword:00000001\n";
  }
  return text;
}

class RegistryCostTest : public NoMemoryTest, public ::testing::WithParamInterface<std::string> {};

// The memory an open's registry reading holds at once, whatever the file's shape: a few
// copies of the file at most (it was about 700 bytes per byte of newlines).
TEST_P(RegistryCostTest, MemoryStaysAFewTimesTheFileSize) {
  const std::string text = Shape(GetParam(), kCap - 1024);
  std::ofstream(file_, std::ios::binary) << text;
  PortTimeouts timeouts = DefaultPortTimeouts();
  int32_t rx = 100;
  int32_t fsm = 100;
  const size_t before = liveBytes.load();
  peakBytes.store(before);
  ASSERT_EQ(ReadRegistryConfig(&timeouts, &rx, &fsm), 1);
  const size_t peak = peakBytes.load() - before;
  EXPECT_LE(peak, 4 * text.size()) << GetParam() << ": " << peak << " bytes at once";
  EXPECT_EQ(rx, 100);
  EXPECT_EQ(timeouts.readTotalTimeoutConstant, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RegistryCostTest,
                         ::testing::Values("Newlines", "OneLine", "ContinuationLines",
                                           "MixedLineEnds", "ManyValues"),
                         [](const auto& info) { return info.param; });

}  // namespace

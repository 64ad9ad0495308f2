// Which free() a host may call on the packets bcsp.dll hands it: the DLL named by BCSP_TEST_DLL
// is loaded by path, a port opened against the controller emulator (BCSP_TEST_COM), and every
// received block must belong to the heap of the runtime BCSP_TEST_HEAP names (msvcrt: a
// mingw-w64 host's; ucrt: ucrtbase.dll, an MSVC host's) and to no other runtime's. Each block is
// then released with that runtime's free(), as such a host does. The heaps are told apart by
// HeapValidate on each runtime's own heap (_get_heap_handle).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bcsp/bcsp.h"

namespace {

using OpenFn = uintptr_t (*)(char*);
using CloseFn = int32_t (*)(uintptr_t);
using RegisterFn = AddRcvDataFn (*)(AddRcvDataFn);
using SendFn = int32_t (*)(const PacketBuffer*);
using HeapHandleFn = intptr_t(__cdecl*)();
using FreeFn = void(__cdecl*)(void*);

struct Runtime {
  HANDLE heap = nullptr;
  FreeFn free = nullptr;
};

Runtime RuntimeOf(const wchar_t* dll) {
  Runtime r;
  HMODULE module = LoadLibraryW(dll);
  if (module == nullptr) return r;
  const auto heap = reinterpret_cast<HeapHandleFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "_get_heap_handle")));
  r.free = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(module, "free")));
  if (heap != nullptr) r.heap = reinterpret_cast<HANDLE>(heap());
  return r;
}

Runtime expected;
Runtime other;
std::atomic<int> received{0};
std::atomic<int> inExpectedHeap{0};
std::atomic<int> inOtherHeap{0};
std::atomic<bool> answered{false};

int32_t OnReceive(uintptr_t, PacketBuffer* packet) {
  received.fetch_add(1);
  if (HeapValidate(expected.heap, 0, packet)) inExpectedHeap.fetch_add(1);
  if (HeapValidate(other.heap, 0, packet)) inOtherHeap.fetch_add(1);
  const uint8_t* p = packet->storage + packet->offset;
  if (packet->length >= 6 && p[0] == 4 && p[1] == 0x0E && p[4] == 0x01 && p[5] == 0x10)
    answered.store(true);
  expected.free(packet);
  return 1;
}

TEST(Win32CrtHeap, ReceivedPacketsBelongToTheHeapOfTheDllsRuntime) {
  const char* com = std::getenv("BCSP_TEST_COM");
  const char* path = std::getenv("BCSP_TEST_DLL");
  const char* heap = std::getenv("BCSP_TEST_HEAP");
  if (com == nullptr || path == nullptr || heap == nullptr)
    GTEST_SKIP() << "BCSP_TEST_COM, BCSP_TEST_DLL and BCSP_TEST_HEAP name the run";
  const bool ucrt = std::string(heap) == "ucrt";
  expected = RuntimeOf(ucrt ? L"ucrtbase.dll" : L"msvcrt.dll");
  other = RuntimeOf(ucrt ? L"msvcrt.dll" : L"ucrtbase.dll");
  ASSERT_NE(expected.heap, nullptr);
  ASSERT_NE(expected.free, nullptr);
  ASSERT_NE(other.heap, nullptr);
  ASSERT_NE(expected.heap, other.heap) << "the two runtimes share a heap here: nothing to tell";

  const std::wstring wide(path, path + std::strlen(path));
  HMODULE dll = LoadLibraryW(wide.c_str());
  ASSERT_NE(dll, nullptr) << path << ": " << GetLastError();
  const auto open =
      reinterpret_cast<OpenFn>(reinterpret_cast<void*>(GetProcAddress(dll, "OpenCommPort")));
  const auto close =
      reinterpret_cast<CloseFn>(reinterpret_cast<void*>(GetProcAddress(dll, "CloseCommPort")));
  const auto reg = reinterpret_cast<RegisterFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "RegisterAddRcvData")));
  const auto send =
      reinterpret_cast<SendFn>(reinterpret_cast<void*>(GetProcAddress(dll, "SendDataToInt")));
  ASSERT_TRUE(open != nullptr && close != nullptr && reg != nullptr && send != nullptr);

  reg(OnReceive);
  std::vector<char> name(com, com + std::strlen(com) + 1);
  ASSERT_NE(open(name.data()), 0u) << "the link did not come up on " << com;
  // HCI_Read_Local_Version_Information; its Command Complete is one of the packets.
  alignas(PacketBuffer) uint8_t block[sizeof(PacketBuffer) + 4];
  auto* command = reinterpret_cast<PacketBuffer*>(block);
  command->length = 4;
  command->offset = 0;
  const uint8_t bytes[4] = {0x01, 0x01, 0x10, 0x00};
  std::memcpy(command->storage, bytes, sizeof bytes);
  EXPECT_EQ(send(command), 4);
  const ULONGLONG end = GetTickCount64() + 20000;
  while (!answered.load() && GetTickCount64() < end)
    Sleep(10);
  EXPECT_EQ(close(0), 1);
  reg(nullptr);
  FreeLibrary(dll);

  EXPECT_TRUE(answered.load());
  EXPECT_GT(received.load(), 0);
  EXPECT_EQ(inExpectedHeap.load(), received.load()) << "blocks outside the " << heap << " heap";
  EXPECT_EQ(inOtherHeap.load(), 0) << "blocks in the other runtime's heap";
}

}  // namespace

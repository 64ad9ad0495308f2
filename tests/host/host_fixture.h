// Shared pieces of the host-interface tests: host packets built in exact-size buffers, a
// recorder standing in for the host's callbacks, and a port with a cooperating controller.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bcsp/bcsp.h"
#include "fixtures/sim/sim_peer.h"
#include "host/routing.h"
#include "platform/sim/sim.h"
#include "port/port.h"
#include "support/platform.h"

namespace hosttest {

using Bytes = std::vector<uint8_t>;

struct PacketDeleter {
  void operator()(PacketBuffer* packet) const { PlatFree(packet); }
};
using PacketPtr = std::unique_ptr<PacketBuffer, PacketDeleter>;

// A host packet in a block of exactly the bytes it needs, its data behind `offset` bytes of
// filler, so that a read past the end or from before the offset shows (ASan, wrong bytes).
inline PacketPtr MakeHostPacket(const Bytes& bytes, uint16_t offset = 2) {
  auto* packet = static_cast<PacketBuffer*>(PlatAlloc(4 + offset + bytes.size()));
  packet->length = static_cast<uint16_t>(bytes.size());
  packet->offset = offset;
  PlatFillBytes(packet->storage, 0xEE, offset);
  if (!bytes.empty()) PlatCopyBytes(packet->storage + offset, bytes.data(), bytes.size());
  return PacketPtr(packet);
}

inline int32_t Send(const Bytes& bytes) {
  return SendDataToInt(MakeHostPacket(bytes).get());
}

// What the host's callbacks were given.
struct Delivery {
  uintptr_t handle;
  uint16_t offset;
  Bytes bytes;  // the packet's data
  std::thread::id thread;
};
struct ScoDelivery {
  uintptr_t handle;
  int32_t count;
  Bytes data;            // the `count` bytes at the data address
  ptrdiff_t baseToData;  // data address minus the fourth argument
};

struct Recorder {
  std::mutex mutex;
  std::vector<Delivery> packets;
  std::vector<ScoDelivery> sco;

  std::vector<Delivery> Packets() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets;
  }
  std::vector<ScoDelivery> Sco() {
    std::lock_guard<std::mutex> lock(mutex);
    return sco;
  }
};
inline Recorder recorder;

// AddRcvData: records, then releases the buffer as the host must.
inline int32_t RecordPacket(uintptr_t handle, PacketBuffer* packet) {
  {
    const uint8_t* data = packet->storage + packet->offset;
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.packets.push_back(
        {handle, packet->offset, Bytes(data, data + packet->length), std::this_thread::get_id()});
  }
  PlatFree(packet);
  return 0;
}

inline int32_t RecordSco(uintptr_t handle, int32_t count, uint8_t* data, uint8_t* base) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  recorder.sco.push_back({handle, count, Bytes(data, data + (count > 0 ? count : 0)), data - base});
  return 0;
}

// Makes the allocations of the calling thread fail from the `first`-th one on (counting
// from 1) for `count` allocations; other threads allocate as usual.
inline void FailThisThreadsAllocations(int first, int count = 1) {
  const std::thread::id self = std::this_thread::get_id();
  auto seen = std::make_shared<int>(0);
  sim::SetAllocFailure([=](size_t) {
    if (std::this_thread::get_id() != self) return false;
    const int index = ++*seen;
    return index >= first && index < first + count;
  });
}

inline uintptr_t OpenPort(const std::string& name) {
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  return OpenCommPort(buffer.data());
}

// "COM1" with a controller on the line that brings the link up through the Rx thread.
class LinkedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::AddDevice(L"COM1");
    peer_ = std::make_unique<testkit::SimPeer>(testkit::SimPeer::Mode::Line);
    peer()->Cooperate();
  }
  void TearDown() override {
    sim::SetAllocFailure(nullptr);
    CloseCommPort(0);
    peer_.reset();
  }
  // Opens the port and waits until the link is fully configured and quiet.
  void OpenLinked() {
    handle_ = OpenPort("COM1");
    ASSERT_NE(handle_, 0u);
    sim::RunFor(1000);
    peer()->ClearFrames();
  }
  testkit::SimPeer& peer() { return *peer_; }
  uintptr_t handle_ = 0;

 private:
  std::unique_ptr<testkit::SimPeer> peer_;
};

}  // namespace hosttest

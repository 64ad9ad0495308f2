// The host's end of libbcsp for the end-to-end tests: the callbacks of the public C interface
// (direct style) and a record of everything they received, with waits on it.
//
// libbcsp keeps one transport per process and its callbacks carry no context, so this is one
// process-wide object too. Callbacks arrive on the transport's FSM thread (the local HCI_Reset
// answer on the sending thread); every member is guarded by one lock and may be called from
// any thread. A received PacketBuffer is copied and released at once, so nothing leaks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bcsp/bcsp.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// One host packet from AddRcvData.
struct HostPacket {
  Clock::time_point time;
  std::thread::id thread;  // who called AddRcvData
  uintptr_t port = 0;      // its first argument
  Bytes bytes;             // type byte first
};

// One call of RcvScoDataInd.
struct ScoPacket {
  uintptr_t port = 0;
  int32_t count = 0;
  Bytes data;                     // the `count` bytes at `data`
  std::ptrdiff_t baseToData = 0;  // data - base: 8 when base is four bytes before the type byte
};

// One out-of-band link notice.
struct Notice {
  Clock::time_point time;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  uintptr_t lParam = 0;
};

bool IsLinkLostEvent(const Bytes& hostPacket);
// True for an ACL host packet (type 2).
inline bool IsAcl(const HostPacket& p) {
  return !p.bytes.empty() && p.bytes[0] == 2;
}

class HostEnd {
 public:
  using PacketPredicate = std::function<bool(const HostPacket&)>;

  static HostEnd& Get();

  // Registers AddRcvData, RcvScoDataInd and the notice listener with libbcsp.
  void Install();
  // Empties both callback slots and removes the listener; safe when not installed.
  void Uninstall();

  // Called on the delivering thread for every AddRcvData packet, with the lock not held,
  // before the packet is recorded. nullptr detaches.
  void SetPacketHook(std::function<void(const HostPacket&)> hook);

  // The first recorded packet that `match` accepts, removed from the record; none within
  // `timeout`.
  std::optional<HostPacket> TakePacket(const PacketPredicate& match,
                                       std::chrono::milliseconds timeout);
  // Every recorded packet that `match` accepts, in arrival order (nothing removed).
  std::vector<HostPacket> Packets(const PacketPredicate& match) const;
  // Waits until at least `count` recorded packets match; returns how many do.
  size_t WaitPackets(const PacketPredicate& match, size_t count, std::chrono::milliseconds timeout);

  std::vector<ScoPacket> Sco() const;
  size_t WaitSco(size_t count, std::chrono::milliseconds timeout);

  std::vector<Notice> Notices() const;
  // The first notice with this lParam (kept in the record); none within `timeout`.
  std::optional<Notice> WaitNotice(uintptr_t lParam, std::chrono::milliseconds timeout);

  // Forgets everything recorded so far.
  void Clear();

 private:
  HostEnd() = default;
  static int32_t OnData(uintptr_t port, PacketBuffer* packet);
  static int32_t OnSco(uintptr_t port, int32_t count, uint8_t* data, uint8_t* base);
  static void OnNotice(void* context, uint32_t message, uintptr_t wParam, uintptr_t lParam);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::function<void(const HostPacket&)> hook_;
  std::vector<HostPacket> packets_;
  std::vector<ScoPacket> sco_;
  std::vector<Notice> notices_;
  bool listening_ = false;
};

}  // namespace e2e

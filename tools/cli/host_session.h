// The host's side of libbcsp for the command-line program: the callbacks of the public C
// interface (direct style), what they received, and the optional btsnoop capture.
//
// libbcsp keeps one transport per process and its data callback carries no context, so this
// is one process-wide object too. Callbacks arrive on the transport's FSM thread (and the
// local HCI_Reset answer on the sending thread); everything here is guarded by one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bcsp/bcsp.h"
#include "btsnoop.h"

namespace bcsp_tools {

using SteadyClock = std::chrono::steady_clock;

struct ReceivedPacket {
  SteadyClock::time_point time;
  std::vector<uint8_t> bytes;  // host packet, type byte first
};

struct LinkNotice {
  SteadyClock::time_point time;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  uintptr_t lParam = 0;
};

class HostSession {
 public:
  static HostSession& Get();

  // Registers the callbacks (and the notice listener) with libbcsp. Idempotent.
  void Install();
  // A capture of every host packet both ways from now on; false with `error` set.
  bool StartCapture(const std::string& path, std::string* error);
  bool StopCapture();

  // OpenCommPort on a copy of `port` (the library may trim it). 0 on failure.
  uintptr_t Open(const std::string& port);
  void Close();

  // SendDataToInt with a host packet (type byte first); returns its result.
  int32_t Send(const std::vector<uint8_t>& hostPacket);

  // Ends every wait below at once, now and from now on (a stop signal: the run closes).
  void Stop();
  bool Stopped();
  // False from a link-lost notice until the link is restored; true after Open.
  bool LinkUp();

  // The first received packet (oldest first) that `match` accepts, removed from the queue;
  // none when none came within `timeout` or the session was stopped.
  std::optional<ReceivedPacket> WaitPacket(const std::function<bool(const ReceivedPacket&)>& match,
                                           std::chrono::milliseconds timeout);
  // The first notice with this lParam, removed from the list.
  std::optional<LinkNotice> WaitNotice(uintptr_t lParam, std::chrono::milliseconds timeout);
  // Waits until at least `count` SCO packets have been received in all.
  uint64_t WaitScoPackets(uint64_t count, std::chrono::milliseconds timeout);

  uint64_t ScoPackets();
  uint64_t ScoBytes();
  // Drops every received packet and notice not yet taken.
  void Discard();

 private:
  HostSession() = default;
  void Capture(bool received, const uint8_t* bytes, size_t count);

  static int32_t OnData(uintptr_t portHandle, PacketBuffer* packet);
  static int32_t OnSco(uintptr_t portHandle, int32_t count, uint8_t* data, uint8_t* base);
  static void OnNotice(void* context, uint32_t message, uintptr_t wParam, uintptr_t lParam);

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<ReceivedPacket> packets_;
  std::deque<LinkNotice> notices_;
  uint64_t scoPackets_ = 0;
  uint64_t scoBytes_ = 0;
  bool installed_ = false;
  bool stopped_ = false;
  bool linkUp_ = false;
  BtsnoopWriter capture_;
};

}  // namespace bcsp_tools

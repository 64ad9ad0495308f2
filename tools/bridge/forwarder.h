// One direction of a bridge: whole H4 packets from a producer to a descriptor, counted.
//
// The producer (libbcsp's FSM thread, the emulator's core) only queues; a thread of the
// writer's own does the writing, so a slow or stuck reader never holds up the BCSP link. Each
// packet goes out in one write() where the descriptor takes it (a vhci device needs exactly
// that; btvirt mis-frames packets split across reads), and the rest of a partial write follows.
// A socket whose reader went away fails the write (EPIPE) without raising SIGPIPE.
//
// Threads: Push and Stats from any thread; Start, Stop, Attach and Detach from one controlling
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bcsp_bridge {

struct DirectionStats {
  uint64_t packets = 0;  // forwarded
  uint64_t bytes = 0;
  uint64_t refused = 0;  // not taken by the far side (link down)
  uint64_t dropped = 0;  // lost here: no peer attached, queue full, write failed
};

// Counters of one direction; every member may be called from any thread.
class DirectionCounter {
 public:
  void Forwarded(size_t bytes) {
    packets_++;
    bytes_ += bytes;
  }
  void Refused() { refused_++; }
  void Dropped() { dropped_++; }
  DirectionStats Get() const {
    return {packets_.load(), bytes_.load(), refused_.load(), dropped_.load()};
  }

 private:
  std::atomic<uint64_t> packets_{0}, bytes_{0}, refused_{0}, dropped_{0};
};

// "name: N packets, B bytes, R refused, D dropped"
std::string DescribeStats(const std::string& name, const DirectionStats& stats);

class PacketWriter {
 public:
  explicit PacketWriter(size_t maxQueued = 4096) : maxQueued_(maxQueued) {}
  ~PacketWriter() { Stop(); }
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  void Start();
  // Joins the thread; what is queued is dropped.
  void Stop();
  // Packets go to `fd` from now on (made non-blocking; it stays the caller's).
  void Attach(int fd);
  // Returns once the writer no longer touches the attached descriptor, so the caller may close
  // it; queued packets are dropped.
  void Detach();
  // Queues one packet (type byte first). False when it was dropped: nothing attached or the
  // queue full.
  bool Push(const uint8_t* bytes, size_t count);
  // True once a write to the attached descriptor failed (the reader went away).
  bool Failed() const { return failed_.load(); }
  DirectionStats Stats() const { return counter_.Get(); }

 private:
  void Main();
  bool WriteAll(int fd, bool socket, uint64_t generation, const std::vector<uint8_t>& packet);

  const size_t maxQueued_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> queue_;
  int fd_ = -1;
  bool socket_ = false;   // fd_ is a socket: written with send(MSG_NOSIGNAL)
  bool writing_ = false;  // the thread is using fd_ outside the lock
  bool stopping_ = false;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;
  DirectionCounter counter_;
};

}  // namespace bcsp_bridge

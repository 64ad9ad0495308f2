// The line between the emulated chip and its driver: pacing at a baud rate and the faults of
// a bad line, both ways, around an EmulatorCore that it owns.
//
// Received bytes (TakeIn) are cut into frames at each 0xC0. A frame reaches the core once its
// closing delimiter has come in and, on a paced line, once its last byte's line time has
// passed; it may be dropped, duplicated, corrupted (one-shot) or held back by a line stall
// on the way. Frames the core writes may be dropped, have bytes corrupted, be duplicated or
// stalled, and on a paced line leave at the end of their line time; they reach the driver
// through its LineSink as one write each.
//
// A stall (delayRate, DelayNext) holds the frame and every frame behind it, so order on the
// line is kept, as on a UART whose far end stops reading for a while; it never reorders.
//
// Threads: like the core, one thread at a time (the driver's).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "link_side.h"

namespace bcsp_tools {

// The driver's end of the line.
class LineSink {
 public:
  // Bytes for the host, one whole frame per call, at `now`.
  virtual void Write(const uint8_t* bytes, size_t count, EmuTime now) = 0;
  // The chip's line rate changed (0 stays "unpaced").
  virtual void OnLineRate(uint32_t baud) { (void)baud; }

 protected:
  ~LineSink() = default;
};

class FaultLine final : private FrameSink {
 public:
  enum class Way { ToChip, ToHost };

  // `counters` and `sink` (and `hci`, `bccmd` when given) outlive the line.
  FaultLine(const EmulatorConfig& config, EmulatorCounters* counters, LineSink* sink,
            HciSide* hci = nullptr, BccmdHandler* bccmd = nullptr);

  // Boots the chip.
  void Start(EmuTime now);
  // Bytes the host wrote, as they reached the driver at `now`.
  void TakeIn(const uint8_t* bytes, size_t count, EmuTime now);
  // Releases what is due both ways and runs the core's timers.
  void OnTimers(EmuTime now);
  EmuTime NextDeadline() const;
  // Received bytes in complete frames not yet through the line (the driver reads no more
  // while this is at or above kRxHold on a paced line, so the sender backs up).
  size_t Held() const { return rxHeld_; }
  static constexpr size_t kRxHold = 4096;

  // One-shot faults on the next frame that way (after any already armed for it).
  void DropNext(Way way);
  void DuplicateNext(Way way);
  // One bit of one byte of the frame flips. With `headerOnly` the byte is one of the four
  // header bytes and neither it nor the result is a SLIP special byte, so the damage is
  // always caught by the header checksum (a payload error needs the CRC to be seen).
  void CorruptNext(Way way, bool headerOnly = false);
  void DelayNext(Way way, uint32_t ms);
  // Every frame either way is lost until `until` (a chip that went silent, or a cable out).
  void Cut(EmuTime until) { cutUntil_ = std::max(cutUntil_, until); }
  // Loses every frame on its way that way (a port closing loses what is on the wire).
  void Flush(Way way);
  // Forgets every one-shot fault not yet used and ends a cut.
  void ClearFaults();

  EmulatorCore& Core() { return *core_; }
  uint32_t Baud() const { return baud_; }

 private:
  struct Timed {
    std::vector<uint8_t> bytes;
    EmuTime at;  // when it is through the line
  };
  struct OneShots {
    int drop = 0, duplicate = 0;
    std::deque<bool> corrupt;  // headerOnly of each
    std::deque<uint32_t> delays;
    bool Any() const { return drop + duplicate != 0 || !corrupt.empty() || !delays.empty(); }
  };
  struct Direction {
    std::deque<Timed> queue;
    EmuTime lineFree{};  // when the last byte scheduled is through
    OneShots once;
  };

  // FrameSink, from the core.
  void OnFrame(std::vector<uint8_t> frame, EmuTime now) override;
  void OnLineRate(uint32_t baud) override;

  // Faults and timing for one frame; `start` is when its first byte is on the line.
  void Schedule(Way way, std::vector<uint8_t> frame, EmuTime start, EmuTime end, EmuTime now);
  void ReleaseToChip(EmuTime now);
  void ReleaseToHost(EmuTime now);
  EmuTime LineTime(uint64_t bytes) const;
  // A paced frame released at `now`, due at `due`.
  void CountLateness(EmuTime due, EmuTime now);
  bool Chance(double rate);
  void FlipOneBit(std::vector<uint8_t>* frame, bool headerOnly);

  const EmulatorConfig config_;
  EmulatorCounters* const counters_;
  LineSink* const sink_;
  std::unique_ptr<EmulatorCore> core_;
  std::mt19937_64 random_;
  uint32_t baud_;
  Direction toChip_, toHost_;
  std::vector<uint8_t> partial_;  // received bytes after the last delimiter
  size_t rxHeld_ = 0;
  EmuTime cutUntil_{};
};

}  // namespace bcsp_tools

// The controller emulator on the sim backend's virtual serial line, in virtual time: every
// write the system's port accepts reaches the chip at its virtual time, the chip's frames are
// injected for the Rx thread to read, and its deadlines are one-shot platform timers on the
// virtual clock. The same parts as the descriptor driver (emulator.h), so a test or the fuzzer
// sees the chip the bcsp program runs, with exact timings.
//
// Threads: the chip runs on whichever thread has work for it (the system's writer in the
// write hook, the sim's timer thread, the test thread in With), one at a time under one lock.
// Lock order: this lock before the sim's own. Do not call With from an HCI side or a BCCMD
// handler (they already run under the lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "bccmd_handler.h"
#include "emulator_config.h"
#include "fault_line.h"
#include "hci_side.h"

namespace bcsp_tools {

class SimLineEmulator final : private LineSink {
 public:
  // `hci` and `bccmd` may be nullptr (the defaults); when given they outlive the emulator.
  explicit SimLineEmulator(EmulatorConfig config = {}, HciSide* hci = nullptr,
                           BccmdHandler* bccmd = nullptr);
  ~SimLineEmulator();  // stops
  SimLineEmulator(const SimLineEmulator&) = delete;
  SimLineEmulator& operator=(const SimLineEmulator&) = delete;

  // Boots the chip at the sim's now and attaches it to the line (the sim's write hook, which
  // it takes over). The chip keeps running while the system closes and reopens its port;
  // what it writes while no device is open is lost, as on a line nobody listens to.
  void Start();
  // Detaches from the line and cancels the timer; nothing of the chip runs once this has
  // returned. Safe to call twice.
  void Stop();
  // Runs `work` with the line (and through it the core) at the sim's now, under the lock.
  void With(const std::function<void(FaultLine& line, EmuTime now)>& work);

  // Sees every write either way as it crosses the driver (towards the chip before the line's
  // faults, towards the host after them), under the lock. For traces; nullptr detaches.
  using Tap = std::function<void(bool toHost, const uint8_t* bytes, size_t count)>;
  void SetTap(Tap tap);

  EmulatorStats Stats() const { return counters_.Snapshot(); }
  EmulatorLinkState State() const;

 private:
  void OnHostBytes(const uint8_t* bytes, size_t count, uint64_t timeMs);
  static void OnTimer(uint32_t id, uintptr_t user);
  void RearmLocked();
  // LineSink
  void Write(const uint8_t* bytes, size_t count, EmuTime now) override;

  const EmulatorConfig config_;
  HciSide* const hci_;
  BccmdHandler* const bccmd_;
  EmulatorCounters counters_;

  mutable std::mutex lock_;
  std::condition_variable idle_;
  std::unique_ptr<FaultLine> line_;
  bool running_ = false;
  uint32_t timerId_ = 0;  // the one armed; 0 for none
  uint64_t timerAtMs_ = 0;
  int callbacks_ = 0;  // timer callbacks under way
  Tap tap_;
};

}  // namespace bcsp_tools

// A BCSP controller emulator on a file descriptor: the chip's end of the serial line on the
// master of a pseudo-terminal, or on a real serial device.
//
// This is the descriptor driver (transport) around the emulator's parts: the link side
// (link_side.h: establishment, numbering, acknowledgement, retransmission), the HCI side
// (hci_side.h: commands answered, ACL and SCO echoed by default), the BCCMD hook
// (bccmd_handler.h) and the line with its pacing and faults (fault_line.h). The same parts
// run in virtual time on the sim backend's line (sim_line.h).
//
// The chip behaves like a BlueCore that has just booted: see link_side.h. Faults on demand:
// corrupted bytes, dropped, duplicated and delayed frames, a restart every N seconds, slow
// reboots, withheld acknowledgements, silence and a line paced at a baud rate in both
// directions, all with a seeded, reproducible random source (EmulatorConfig).
//
// Threads: the emulator runs one thread of its own, which alone touches the parts; it waits
// for the descriptor and the next deadline with the finest timer slack, so a frame is
// answered as soon as it is complete. Start, Stop and Restart are for one controlling thread;
// Stats, State, Config and Post may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bccmd_handler.h"
#include "emulator_config.h"
#include "fault_line.h"
#include "hci_side.h"

namespace bcsp_tools {

class ControllerEmulator final : private LineSink {
 public:
  // `hci` and `bccmd` may be nullptr (the defaults); when given they outlive the emulator and
  // are used by its thread only (see hci_side.h).
  explicit ControllerEmulator(EmulatorConfig config = {}, HciSide* hci = nullptr,
                              BccmdHandler* bccmd = nullptr);
  ~ControllerEmulator();  // stops
  ControllerEmulator(const ControllerEmulator&) = delete;
  ControllerEmulator& operator=(const ControllerEmulator&) = delete;

  // Starts the thread on `fd`, which stays the caller's (never closed here) and is made
  // non-blocking. The chip boots afresh at every Start. False when already running, `fd` is
  // negative or the thread or its wake-up pipe cannot be made.
  bool Start(int fd);
  // Stops and joins the thread; frames not yet written are dropped. Safe to call twice.
  void Stop();
  // Reboots the chip at once: numbering back to 0, unacknowledged and queued packets
  // dropped, SYNC again; the host's SYNCs are then ignored for max(ignoreSyncMs,
  // slowRebootMs). No effect when stopped.
  void Restart(uint32_t ignoreSyncMs = 0);
  // Runs `work` on the emulator's thread with the line (and through it the core), soon.
  // Dropped when stopped. For HCI sides fed from another thread, and for tests.
  void Post(std::function<void(FaultLine& line, EmuTime now)> work);

  EmulatorStats Stats() const { return counters_->Snapshot(); }
  EmulatorLinkState State() const { return state_.load(); }
  bool Running() const { return running_.load(); }
  const EmulatorConfig& Config() const { return config_; }

 private:
  struct Outgoing {
    std::vector<uint8_t> bytes;
    size_t done = 0;
  };

  void Main();
  void ReadAvailable();
  // What crosses the line between the host's rate and ours (checkPeerRate), `bytes` sent at
  // the host's rate when `towardsChip`, at ours otherwise.
  std::vector<uint8_t> AcrossRates(const uint8_t* bytes, size_t count, bool towardsChip) const;
  void RunPosted();
  // LineSink
  void Write(const uint8_t* bytes, size_t count, EmuTime now) override;
  void FlushWrites(EmuTime now);
  void Wake();

  const EmulatorConfig config_;
  HciSide* const hci_;
  BccmdHandler* const bccmd_;
  std::unique_ptr<EmulatorCounters> counters_;

  int fd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<EmulatorLinkState> state_{EmulatorLinkState::Stopped};

  // The emulator thread's own.
  std::unique_ptr<FaultLine> line_;
  std::deque<Outgoing> outgoing_;  // frames the descriptor has not taken yet
  EmuTime stalledSince_ = kEmuNever;
  uint32_t baud_ = 0;

  std::mutex postLock_;     // also guards writes to the wake-up pipe from other threads
  bool accepting_ = false;  // Post takes work: from Start until Stop
  std::vector<std::function<void(FaultLine&, EmuTime)>> posted_;
};

}  // namespace bcsp_tools

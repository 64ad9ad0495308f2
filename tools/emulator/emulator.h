// A BCSP controller emulator: the chip's end of the serial line on a file descriptor (the
// master of a pseudo-terminal, or a real serial device).
//
// It behaves like a BlueCore that has just booted: SYNC every 250 ms until it hears
// SYNC-RESP, SYNC answered with SYNC-RESP and CONF with CONF-RESP (in every state but
// booting), CONF of its own (every 250 ms until CONF-RESP) once it has heard SYNC-RESP. Data flow
// once it has heard SYNC-RESP: reliable packets are numbered, acknowledged with ack-only frames and
// retransmitted every 250 ms within a window of two; received frames are validated (header
// checksum, length, CRC) and bad ones ignored. HCI commands on channel 5 are answered, ACL
// (channel 6, reliable) and SCO (channel 7, unreliable) are looped back, BCCMD requests on
// channel 2 get GETRESP (the build id and the chip version; "no such variable" for the rest),
// and a warm reset makes it reboot, silent for a while, then SYNC again.
//
// Faults on demand: corrupted bytes, dropped frames, a restart every N seconds, silence and a
// line paced at a baud rate in both directions, all with a seeded, reproducible random source.
//
// Threads: the emulator runs two threads of its own (protocol and line writer). Start, Stop
// and Restart are for one controlling thread; Stats, State and Config may be called from any
// thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "codec/slip.h"
#include "responder.h"

namespace bcsp_tools {

struct EmulatorConfig {
  bool crc = false;  // send a CRC-16 trailer on every frame
  // 0: the descriptor's own speed. Else a UART at this rate, 10 bits a byte, both ways:
  // written bytes leave no faster, and received bytes reach the decoder only once their line
  // time has passed, with at most 4096 of them held (beyond that the sender's writes back up).
  uint32_t baud = 0;
  double corruptRate = 0.0;     // per written byte: chance that one of its bits flips
  double dropRate = 0.0;        // per frame, each way: chance that it is lost on the line
  uint32_t restartEveryMs = 0;  // 0: never; else reboot on this period
  bool silent = false;          // reads and counts, never writes a byte
  uint64_t seed = 1;            // for corruption and drop decisions
  uint32_t syncPeriodMs = 250;  // SYNC and CONF repetition
  uint32_t retransmitMs = 250;  // retransmission of unacknowledged reliable packets
  uint32_t warmBootMs = 1000;   // silence after a warm-reset request, as the chip reboots
  size_t maxPending = 256;      // reliable packets waiting for the window; more are dropped
  ControllerIdentity identity;
};

enum class EmulatorLinkState : int {
  Stopped = 0,
  Booting = 1,    // rebooting after a warm reset: silent
  Shy = 2,        // sending SYNC, waiting for SYNC-RESP
  Curious = 3,    // SYNC-RESP heard; data flows; sending CONF until CONF-RESP
  Garrulous = 4,  // CONF-RESP heard
};

const char* EmulatorLinkStateName(EmulatorLinkState state);

// A snapshot; every field counts since the emulator was made (across Start and Stop).
struct EmulatorStats {
  uint64_t framesSent = 0;      // frames handed to the line (before drop injection)
  uint64_t framesReceived = 0;  // valid frames decoded
  uint64_t reliableSent = 0;    // new reliable packets (first transmissions)
  uint64_t retransmissions = 0;
  uint64_t acksSent = 0;          // ack-only frames
  uint64_t badFrames = 0;         // failed header checksum, length or CRC
  uint64_t outOfOrder = 0;        // reliable frames with an unexpected seq (dropped, re-acked)
  uint64_t ignoredWhileDown = 0;  // data frames before SYNC-RESP was heard
  uint64_t framesDroppedTx = 0;   // lost on purpose, our way out
  uint64_t framesDroppedRx = 0;   // lost on purpose, on the way in
  uint64_t pendingOverflow = 0;   // reliable packets dropped because the queue was full
  uint64_t bytesCorrupted = 0;
  uint64_t bytesWritten = 0;
  uint64_t bytesRead = 0;
  uint64_t syncsSent = 0;
  uint64_t hciCommands = 0;
  uint16_t lastOpcode = 0;  // of the last HCI command taken in; 0 before the first
  uint64_t aclEchoed = 0;
  uint64_t scoEchoed = 0;
  uint64_t bccmdRequests = 0;
  uint64_t restarts = 0;  // Restart calls, periodic restarts and warm resets
  uint64_t linkUps = 0;   // entries into Garrulous
  // Frames taken in, by channel: link-establishment messages (1), ack-only frames (0), and
  // data accepted in sequence (reliable) or as they came (unreliable). Not counted: bad
  // frames, frames lost on purpose, duplicates and frames out of order, and whatever came
  // while booting or before SYNC-RESP was heard.
  std::array<uint64_t, 16> received{};
};

class ControllerEmulator {
 public:
  explicit ControllerEmulator(EmulatorConfig config = {});
  ~ControllerEmulator();  // stops
  ControllerEmulator(const ControllerEmulator&) = delete;
  ControllerEmulator& operator=(const ControllerEmulator&) = delete;

  // Starts both threads on `fd`, which stays the caller's (never closed here) and is made
  // non-blocking. False when already running, `fd` is negative or a thread or pipe cannot
  // be made.
  bool Start(int fd);
  // Stops and joins both threads; frames not yet written are dropped. Safe to call twice.
  void Stop();
  // Reboots the chip at once: numbering back to 0, unacknowledged and queued packets
  // dropped, SYNC again. No effect when stopped.
  void Restart();

  EmulatorStats Stats() const;
  EmulatorLinkState State() const { return state_.load(); }
  bool Running() const { return running_.load(); }
  const EmulatorConfig& Config() const { return config_; }

 private:
  using Clock = std::chrono::steady_clock;

  struct OutPacket {
    uint8_t channel;
    uint8_t seq;
    std::vector<uint8_t> payload;
  };

  struct Counters;

  void ProtocolMain();
  void WriterMain();

  // Protocol thread only: the paced receive line.
  void TakeIn(const uint8_t* bytes, size_t count, Clock::time_point now);
  void ReleaseRx(Clock::time_point now);
  Clock::time_point NextRxRelease() const;
  Clock::duration LineTime(uint64_t bytes) const;  // of `bytes` at the configured baud
  void Decode(const uint8_t* bytes, size_t count);

  // Protocol thread only.
  void Reboot(Clock::time_point now, bool silentBoot);
  void OnTimers(Clock::time_point now);
  void OnPacket(PacketBuffer* packet);
  void OnLinkEstablishment(const uint8_t* payload, uint16_t length);
  void OnData(const uint8_t* header, const uint8_t* payload, uint16_t length);
  void ProcessAck(uint8_t ack);
  void ResetNumbering();
  void SendLe(const uint8_t* message);
  void SendAck();
  void SendReliable(uint8_t channel, std::vector<uint8_t> payload);
  void SendUnreliable(uint8_t channel, const std::vector<uint8_t>& payload);
  void DrainPending();
  void Transmit(bool reliable, uint8_t seq, uint8_t channel, const uint8_t* payload, size_t length);
  void QueueFrame(std::vector<uint8_t> frame);
  double Random();

  static void Deliver(void* context, uint16_t type, PacketBuffer* packet);
  static bool Validate(PacketBuffer* packet, uint32_t* collected);

  const EmulatorConfig config_;
  HciResponder responder_;
  std::mt19937_64 random_;

  int fd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread protocolThread_;
  std::thread writerThread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> restartRequested_{false};
  std::atomic<EmulatorLinkState> state_{EmulatorLinkState::Stopped};

  // Protocol thread state.
  SlipDecoder decoder_{};
  uint8_t txSeq_ = 0;
  uint8_t rxAck_ = 0;  // seq expected next from the host; the ack we send
  bool promptedSync_ = false;
  std::deque<OutPacket> unacked_;  // at most two
  std::deque<OutPacket> pending_;
  Clock::time_point nextSync_{};
  Clock::time_point nextConf_{};
  Clock::time_point nextRetransmit_{};
  Clock::time_point nextRestart_{};
  Clock::time_point bootEnd_{};
  // Paced reception: bytes read but not yet through the line. The first of them started on
  // the line at rxStart_, and rxReleased_ bytes have been decoded since then.
  std::vector<uint8_t> rxBacklog_;
  size_t rxHead_ = 0;
  Clock::time_point rxStart_{};
  uint64_t rxReleased_ = 0;
  Clock::time_point rxLineFree_{};  // when the last byte decoded finished on the line

  // Writer queue.
  std::mutex writeLock_;
  std::condition_variable writeReady_;
  std::deque<std::vector<uint8_t>> writeQueue_;

  std::unique_ptr<Counters> counters_;
};

}  // namespace bcsp_tools

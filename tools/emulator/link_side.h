// The link side of the emulated chip: BCSP link establishment, numbering, acknowledgement and
// retransmission, and the hand-over of accepted packets to the HCI side and the BCCMD handler.
//
// It has no thread and no clock of its own: a driver feeds it the bytes that arrived
// (TakeIn), calls OnTimers once NextDeadline has come, and receives every frame the chip
// writes through a FrameSink, each call carrying the driver's idea of now. The descriptor
// driver (emulator.h), the sim line (sim_line.h) and the fuzzer all drive this one core; line
// faults and pacing sit in the FaultLine between the core and the driver (fault_line.h).
//
// Behaviour, like a BlueCore that has just booted: SYNC every syncPeriodMs until it hears
// SYNC-RESP, SYNC answered with SYNC-RESP (in every state but booting), CONF answered with
// CONF-RESP once it has heard SYNC-RESP (confWhileShy: in Shy too, a fault), CONF of its own
// (every syncPeriodMs until CONF-RESP) once it has heard SYNC-RESP.
// A host SYNC restarts the numbering when it must come from a restarted host: in Garrulous,
// or once the host's data or acks have been heard since the numbering began; the chip then
// goes back to Shy. Otherwise (the host repeating its SYNC over a slow line) it is only
// answered.
// Data is taken once it has heard SYNC-RESP (strictLinkUp false: once it has answered the
// host's SYNC, and such data counts as the host's SYNC-RESP, so the chip goes to Curious and
// stops sending SYNC). Its own data waits until Curious: a SYNC after it would
// tell the host the chip restarted. Reliable packets are numbered, acknowledged with an ack-only
// frame as soon as each one is complete, and retransmitted every retransmitMs within a window of
// two.
//
// Threads: one thread at a time per core (the driver's). State() and the counters may be read
// from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "bccmd_handler.h"
#include "codec/slip.h"
#include "emulator_config.h"
#include "hci_side.h"

namespace bcsp_tools {

// Where the chip's frames go: the FaultLine, or a test.
class FrameSink {
 public:
  // One whole SLIP frame, delimiters included, written at `now`.
  virtual void OnFrame(std::vector<uint8_t> frame, EmuTime now) = 0;
  // The chip speaks at a new rate from now on (after a reboot that asked for it).
  virtual void OnLineRate(uint32_t baud) { (void)baud; }

 protected:
  ~FrameSink() = default;
};

class EmulatorCore final : private HciOut {
 public:
  // `counters` and `sink` outlive the core. `hci` and `bccmd` may be nullptr (the defaults:
  // LoopbackHciSide and DefaultBccmdAction); when given they outlive the core.
  EmulatorCore(const EmulatorConfig& config, EmulatorCounters* counters, FrameSink* sink,
               HciSide* hci = nullptr, BccmdHandler* bccmd = nullptr);
  ~EmulatorCore();
  EmulatorCore(const EmulatorCore&) = delete;
  EmulatorCore& operator=(const EmulatorCore&) = delete;

  // Boots the chip: SYNC at once. Call once, before anything else.
  void Start(EmuTime now);
  // Bytes from the line, in order, as they reached the chip.
  void TakeIn(const uint8_t* bytes, size_t count, EmuTime now);
  // Runs whatever is due at `now` (SYNC and CONF repetition, retransmission, the end of a
  // boot, periodic faults). Harmless when nothing is.
  void OnTimers(EmuTime now);
  // The earliest time OnTimers has work; kEmuNever when none.
  EmuTime NextDeadline() const;

  // Reboots at once: numbering back to 0, unacknowledged and queued packets dropped, the HCI
  // side and BCCMD handler told. Restart: SYNC at once; Warm and Cold: silent for
  // warmBootMs / coldBootMs first. The host's SYNCs are then ignored for
  // max(ignoreSyncMs, slowRebootMs) from the first SYNC of the new boot.
  void Restart(EmuTime now, RebootKind kind = RebootKind::Restart, uint32_t ignoreSyncMs = 0);
  // Sends no acknowledgement for `duration` from `now` (see withholdAcksMs).
  void WithholdAcks(EmuTime now, EmuTime duration);

  EmulatorLinkState State() const { return state_.load(); }
  // The HCI side in use (the default one unless one was given).
  HciSide& Hci() { return *hci_; }

 private:
  struct OutPacket {
    uint8_t channel;
    uint8_t seq;
    std::vector<uint8_t> payload;
  };

  // HciOut
  bool SendEvent(std::vector<uint8_t> event) override;
  bool SendAcl(std::vector<uint8_t> acl) override;
  bool SendSco(std::vector<uint8_t> sco) override;

  void Boot(EmuTime now);
  void ResetNumbering();
  void OnPacket(PacketBuffer* packet);
  void OnLinkEstablishment(const uint8_t* payload, uint16_t length);
  void OnData(const uint8_t* header, const uint8_t* payload, uint16_t length);
  void OnBccmd(const uint8_t* payload, uint16_t length);
  void TakeBootIdentity();
  bool DataAccepted() const;
  void ProcessAck(uint8_t ack);
  void SendLe(const uint8_t* message);
  void SendAck();
  bool SendReliable(uint8_t channel, std::vector<uint8_t> payload);
  void DrainPending();
  void Transmit(bool reliable, uint8_t seq, uint8_t channel, const uint8_t* payload, size_t length);
  bool Withholding() const { return now_ < withholdEnd_; }

  static void Deliver(void* context, uint16_t type, PacketBuffer* packet);
  static bool Validate(PacketBuffer* packet, uint32_t* collected);

  const EmulatorConfig config_;
  EmulatorCounters* const counters_;
  FrameSink* const sink_;
  LoopbackHciSide defaultHci_;
  HciSide* const hci_;
  BccmdHandler* const bccmd_;

  std::atomic<EmulatorLinkState> state_{EmulatorLinkState::Stopped};
  EmuTime now_{};  // of the call in progress
  SlipDecoder decoder_{};
  uint8_t txSeq_ = 0;
  uint8_t rxAck_ = 0;    // seq expected next from the host
  uint8_t ackSent_ = 0;  // the ack our frames carried last (kept while acks are withheld)
  bool promptedSync_ = false;
  bool answeredSync_ = false;  // this boot has answered a SYNC of the host
  // A data or ack frame of the host was taken since the numbering last started: the host has
  // heard our SYNC-RESP, so a SYNC from it now means it restarted (not a repeat).
  bool heardData_ = false;
  std::deque<OutPacket> unacked_;  // at most two
  std::deque<OutPacket> pending_;
  EmuTime nextSync_{};
  EmuTime nextConf_{};
  EmuTime nextRetransmit_{};
  EmuTime nextRestart_ = kEmuNever;
  EmuTime nextWithhold_ = kEmuNever;
  EmuTime withholdEnd_{};
  EmuTime bootEnd_{};
  EmuTime ignoreSyncUntil_{};
  uint32_t ignoreSyncMs_ = 0;   // for the boot in progress
  uint32_t baudAfterBoot_ = 0;  // for the boot in progress; 0 keeps the rate
};

}  // namespace bcsp_tools

// The emulator's settings, link states and counters: one settings struct that the bcsp
// program's flags, the tests and the fuzzer's configuration prefix all fill.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "responder.h"

namespace bcsp_tools {

// Time as the emulator sees it: from an epoch of the driver's choosing (the steady clock for
// the descriptor driver, the sim's virtual clock for the sim line).
using EmuTime = std::chrono::nanoseconds;
constexpr EmuTime kEmuNever = EmuTime::max();

inline constexpr EmuTime EmuMs(uint64_t ms) {
  return std::chrono::milliseconds(ms);
}

struct EmulatorConfig {
  bool crc = false;  // send a CRC-16 trailer on every frame
  // 0: the descriptor's own speed. Else a UART at this rate, 10 bits a byte, both ways: a
  // written frame reaches the other end once its last byte has left the line, and a received
  // frame reaches the chip once its last byte has come in, with at most 4096 received bytes
  // held (beyond that the sender's writes back up).
  uint32_t baud = 0;
  double corruptRate = 0.0;     // per written byte: chance that one of its bits flips
  double dropRate = 0.0;        // per frame, each way: chance that it is lost on the line
  double duplicateRate = 0.0;   // per frame, each way: chance that it arrives twice
  double delayRate = 0.0;       // per frame, each way: chance that the line stalls before it
  uint32_t delayMs = 50;        // how long such a stall holds the frame and those behind it
  uint32_t restartEveryMs = 0;  // 0: never; else reboot on this period
  // After every restart (Restart, periodic, warm reset) the chip ignores the host's SYNC
  // for this long, as a slowly booting chip would; 0: answers at once.
  uint32_t slowRebootMs = 0;
  // Every withholdAcksEveryMs the chip sends no acknowledgement for withholdAcksMs: no
  // ack-only frames, and its frames carry the ack it last sent. 0 in either: never.
  uint32_t withholdAcksEveryMs = 0;
  uint32_t withholdAcksMs = 0;
  // Takes data only once it has heard SYNC-RESP, as a peer that keeps the SHY rule must (the
  // host's first packet after its link-up then costs one retransmission). false: data is
  // taken as soon as the chip has answered the host's SYNC, and counts as its SYNC-RESP (a
  // peer that breaks the rule).
  bool strictLinkUp = true;
  // A fault: answers CONF while Shy, which a peer in SHY must ignore. The host then reaches
  // Garrulous before the chip leaves Shy, and the chip's next SYNC resets the host's link.
  bool confWhileShy = false;
  // On a terminal that reports the other end's rate (a pty master reports the slave's): when
  // the line is paced and the host's rate differs from it, both directions are read as a UART
  // at the wrong rate would read them (uart_line.h), so a wrong baud switch fails visibly.
  bool checkPeerRate = false;
  // The descriptor driver meets each deadline by polling the clock for its last 200 us instead
  // of sleeping through it, so a paced line turns around in its line time plus a few us rather
  // than plus two wake-ups; costs CPU while frames flow (benchmarks turn it on).
  bool exactPacing = false;
  bool silent = false;          // reads and counts, never writes a byte
  uint64_t seed = 1;            // for every random fault decision
  uint32_t syncPeriodMs = 250;  // SYNC and CONF repetition
  uint32_t retransmitMs = 250;  // retransmission of unacknowledged reliable packets
  uint32_t warmBootMs = 1000;   // silence after a warm-reset request, as the chip reboots
  uint32_t coldBootMs = 1000;   // silence after a cold-reboot request (BCCMD handler)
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
  uint64_t ignoredWhileDown = 0;  // data frames before the link was up on our side
  uint64_t framesDroppedTx = 0;   // lost on purpose, our way out
  uint64_t framesDroppedRx = 0;   // lost on purpose, on the way in
  uint64_t framesDuplicatedTx = 0;
  uint64_t framesDuplicatedRx = 0;
  uint64_t framesDelayed = 0;    // line stalls injected, either way
  uint64_t pendingOverflow = 0;  // reliable packets dropped because the queue was full
  uint64_t bytesCorrupted = 0;
  uint64_t bytesWritten = 0;
  uint64_t bytesRead = 0;
  uint64_t syncsSent = 0;
  uint64_t syncsIgnored = 0;  // host SYNCs not answered during a slow reboot
  uint64_t ackPeriods = 0;    // periods of withheld acknowledgements begun
  uint64_t hciCommands = 0;
  uint16_t lastOpcode = 0;  // of the last HCI command taken in; 0 before the first
  uint64_t aclEchoed = 0;   // ACL packets taken in (the default HCI side echoes each)
  uint64_t scoEchoed = 0;   // SCO packets taken in (likewise)
  uint64_t bccmdRequests = 0;
  uint64_t restarts = 0;  // Restart calls, periodic restarts and reboots on request
  uint64_t linkUps = 0;   // entries into Garrulous
  // Paced frames released either way, and how late after the end of their line time in all
  // (nanoseconds): the driver's own share of a paced line's turnaround.
  uint64_t pacedReleases = 0;
  uint64_t pacedLateNs = 0;
  // Frames taken in, by channel: link-establishment messages (1), ack-only frames (0), and
  // data accepted in sequence (reliable) or as they came (unreliable). Not counted: bad
  // frames, frames lost on purpose, duplicates and frames out of order, and whatever came
  // while booting or before the link was up on our side.
  std::array<uint64_t, 16> received{};
};

// The live counters behind EmulatorStats: written by the thread that drives the emulator,
// read from any thread.
struct EmulatorCounters {
  std::atomic<uint64_t> framesSent{0}, framesReceived{0}, reliableSent{0}, retransmissions{0},
      acksSent{0}, badFrames{0}, outOfOrder{0}, ignoredWhileDown{0}, framesDroppedTx{0},
      framesDroppedRx{0}, framesDuplicatedTx{0}, framesDuplicatedRx{0}, framesDelayed{0},
      pendingOverflow{0}, bytesCorrupted{0}, bytesWritten{0}, bytesRead{0}, syncsSent{0},
      syncsIgnored{0}, ackPeriods{0}, hciCommands{0}, aclEchoed{0}, scoEchoed{0}, bccmdRequests{0},
      restarts{0}, linkUps{0}, pacedReleases{0}, pacedLateNs{0};
  std::atomic<uint16_t> lastOpcode{0};
  std::array<std::atomic<uint64_t>, 16> received{};

  EmulatorStats Snapshot() const;
};

}  // namespace bcsp_tools

// What an H4 host is told when the BCSP link cannot carry its packets: the answers a host
// stack expects from a UART transport whose controller went away or rebooted.
//
// Choices: a command the bridge cannot send (the link is down, its queue stays full, or it
// would tunnel onto a channel the link itself uses) is answered with a Command Status event
// carrying an error status, whatever the command, since that event's layout does not depend
// on the command and every stack matches it to its pending command by opcode. Commands that
// had been sent but were not answered when the link was lost get the same. When the link is
// back after an outage, the controller behind it has rebooted and forgotten the host's
// configuration: the host gets an HCI Hardware Error event, after which stacks reset and
// initialise the controller again.
//
// Threads: the functions are pure; CommandLedger may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace bcsp_bridge {

// HCI error codes used in the bridge's own answers.
constexpr uint8_t HCI_STATUS_HARDWARE_FAILURE = 0x03;    // the link is down
constexpr uint8_t HCI_STATUS_MEMORY_FULL = 0x07;         // the link's queue stayed full
constexpr uint8_t HCI_STATUS_INVALID_PARAMETERS = 0x12;  // tunnel onto channel 0 or 1
// The hardware code of the Hardware Error event sent when the link is back.
constexpr uint8_t HARDWARE_CODE_LINK_RESET = 0x00;

// Type byte first: 04 0F 04 status 01 opcode(2, little endian).
std::vector<uint8_t> CommandStatusEvent(uint16_t opcode, uint8_t status);
// 04 10 01 code.
std::vector<uint8_t> HardwareErrorEvent(uint8_t code);
// The opcode of an H4 command packet (type byte first), or -1 when it is none.
int CommandOpcode(const uint8_t* packet, size_t count);
// The channel a BCSP header would carry for a vendor command that tunnels (opcode high byte
// 0xFC, descriptor in its first parameter), or -1 when the packet is no such command.
int TunnelChannel(const uint8_t* packet, size_t count);
// True for a tunnel onto channel 0 (acknowledgements) or 1 (link establishment): such a
// packet would let a host speak for the link itself.
bool TunnelsOntoLinkChannel(const uint8_t* packet, size_t count);

// The commands sent to the controller and not answered yet, oldest first. Commands that no
// controller answers (the vendor tunnel, Host_Number_Of_Completed_Packets) are not kept; at
// most `limit` are, the oldest forgotten first.
//
// A command failed at a link loss may still reach the controller afterwards (the library had
// taken it but not yet queued it), and its answer then comes after the host was told it
// failed. Such a late answer is held back, so each command is answered once: until the host
// sends that opcode again, or until 2 s after the link came back, whichever is first. Past
// that an answer is passed on, since a host must never lose one (a duplicate it can ignore).
class CommandLedger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLateAnswers{2};

  explicit CommandLedger(size_t limit = 256) : limit_(limit) {}
  // A command packet (type byte first) about to go to the controller; others are ignored.
  void Sent(const uint8_t* packet, size_t count);
  // Takes back the latest Sent of `opcode` (the link refused it).
  void Unsent(uint16_t opcode);
  // A packet from the controller (type byte first): a Command Complete or Command Status
  // answers the oldest pending command with its opcode. False when it is a late answer to a
  // failed command, held back from the host.
  bool Seen(const uint8_t* packet, size_t count, Clock::time_point now = Clock::now());
  // The link is lost: the pending opcodes, oldest first, now failed; none is pending after.
  std::vector<uint16_t> FailPending();
  // The link is back: late answers are held back for kLateAnswers from `now`.
  void Restored(Clock::time_point now = Clock::now());
  size_t Pending() const;
  // Forgets everything (a new client).
  void Clear();

 private:
  const size_t limit_;
  mutable std::mutex lock_;
  std::deque<uint16_t> pending_;
  std::deque<uint16_t> failed_;
  bool restored_ = false;
  Clock::time_point lateUntil_{};
};

// The connections the controller has open, from its events (Connection Complete, LE
// (Enhanced) Connection Complete, Disconnection Complete). A rebooted controller has none:
// each is reported closed to the host, which would otherwise wait on it for ever.
class ConnectionSet {
 public:
  // A packet from the controller (type byte first).
  void Seen(const uint8_t* packet, size_t count);
  // The open handles, in the order they opened; the set is empty afterwards.
  std::vector<uint16_t> TakeOpen();

 private:
  std::mutex lock_;
  std::vector<uint16_t> open_;
};

// Type byte first: 04 05 04 00 handle(2) reason.
std::vector<uint8_t> DisconnectionCompleteEvent(uint16_t handle, uint8_t reason);
// The reason given for connections that a controller reboot took.
constexpr uint8_t HCI_REASON_CONNECTION_TIMEOUT = 0x08;

}  // namespace bcsp_bridge

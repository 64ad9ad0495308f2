// What the emulated controller answers: HCI commands (channel 5) and BCCMD-style requests
// (channel 2). Pure logic over byte vectors, so it is tested without a line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bcsp_tools {

// The identity the emulated chip reports.
struct ControllerIdentity {
  // Least significant byte first, as it travels in HCI (00:02:5B:0E:A5:17 printed).
  std::array<uint8_t, 6> bdAddr{0x17, 0xA5, 0x0E, 0x5B, 0x02, 0x00};
  uint8_t hciVersion = 0x04;  // Bluetooth 2.1 + EDR, the BlueCore4 generation
  uint16_t hciRevision = 0x0C5C;
  uint8_t lmpVersion = 0x04;
  uint16_t manufacturer = 0x000A;  // Cambridge Silicon Radio
  uint16_t lmpSubversion = 0x0C5C;
  uint16_t aclDataLength = 310;
  uint8_t scoDataLength = 64;
  uint16_t aclPackets = 8;
  uint16_t scoPackets = 8;
  std::string localName = "BCSP Emulator";
};

// Answers HCI commands the way a small controller would. Keeps what the host writes (local
// name, scan enable) so that later reads return it.
class HciResponder {
 public:
  explicit HciResponder(ControllerIdentity identity = {});

  // `command`: opcode (2 bytes, low first), parameter length, parameters; no type byte.
  // Returns the events to send, each as event code, parameter length, parameters. Known
  // commands get Command Complete with status 0 and their return parameters; unknown ones
  // Command Status with "Unknown HCI Command"; a command shorter than its own header, or
  // whose parameters are shorter than its length byte claims, Command Status with "Invalid
  // HCI Command Parameters" (opcode 0 when not even the opcode is there).
  std::vector<std::vector<uint8_t>> Answer(const uint8_t* command, size_t count);

  const ControllerIdentity& Identity() const { return identity_; }
  uint8_t ScanEnable() const { return scanEnable_; }

 private:
  ControllerIdentity identity_;
  uint8_t scanEnable_ = 0;
};

// BCCMD requests on channel 2: type (2), length in 16-bit words (2), sequence number (2),
// variable id (2), status (2), then the value; all little endian.
constexpr size_t BCCMD_HEADER_SIZE = 10;
constexpr uint16_t BCCMD_GETRESP = 0x0001;
constexpr uint16_t BCCMD_VARID_WARM_RESET = 0x4002;

// True when a channel-2 payload asks for a warm reset: its bytes 6 and 7 are 0x02 0x40.
bool IsWarmResetRequest(const uint8_t* payload, size_t count);

// The reply to a channel-2 request: the request echoed as GETRESP with status 0. None for a
// payload shorter than a BCCMD header (nothing sensible to echo) and for a warm reset (the
// chip reboots before it answers).
std::optional<std::vector<uint8_t>> BccmdReply(const uint8_t* payload, size_t count);

}  // namespace bcsp_tools

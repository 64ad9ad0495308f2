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
  // BCCMD values. A CSR chip's firmware build id is also its LMP subversion.
  uint16_t buildId = 0x0C5C;
  uint16_t chipVersion = 0x0003;
};

// What a chip takes from its persistent store at each boot; a field left empty keeps what the
// controller had.
struct BootIdentity {
  std::optional<std::array<uint8_t, 6>> bdAddr;
  std::optional<std::string> localName;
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
  // At a boot: the address and name the store holds replace the current ones.
  void TakeBootIdentity(const BootIdentity& boot);
  uint8_t ScanEnable() const { return scanEnable_; }

 private:
  ControllerIdentity identity_;
  uint8_t scanEnable_ = 0;
};

// BCCMD requests on channel 2: type (2), length in 16-bit words (2), sequence number (2),
// variable id (2), status (2), then the value; all little endian.
constexpr size_t BCCMD_HEADER_SIZE = 10;
constexpr uint16_t BCCMD_GETREQ = 0x0000;
constexpr uint16_t BCCMD_GETRESP = 0x0001;
constexpr uint16_t BCCMD_SETREQ = 0x0002;
constexpr uint16_t BCCMD_VARID_BUILDID = 0x2819;
constexpr uint16_t BCCMD_VARID_CHIPVER = 0x281A;
constexpr uint16_t BCCMD_VARID_WARM_RESET = 0x4002;
constexpr uint16_t BCCMD_STATUS_OK = 0x0000;
constexpr uint16_t BCCMD_STATUS_NO_SUCH_VARID = 0x0001;
constexpr uint16_t BCCMD_STATUS_TOO_BIG = 0x0002;  // the request has no room for the value
constexpr uint16_t BCCMD_STATUS_READ_ONLY = 0x0006;

// True when a channel-2 payload asks for a warm reset: its bytes 6 and 7 are 0x02 0x40.
bool IsWarmResetRequest(const uint8_t* payload, size_t count);

// The reply to a channel-2 request: the request returned as GETRESP. A GETREQ of the build
// id or the chip version gets the value from `identity` (status OK, or TOO_BIG when the
// request has no room for it), any other request for them READ_ONLY; every other variable
// NO_SUCH_VARID. None for a payload shorter than a BCCMD header (nothing sensible to answer)
// and for a warm reset (the chip reboots before it answers).
std::optional<std::vector<uint8_t>> BccmdReply(const uint8_t* payload, size_t count,
                                               const ControllerIdentity& identity);

}  // namespace bcsp_tools

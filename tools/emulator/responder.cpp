/*
 * Turns raw request bytes into reply bytes for an emulated controller, with no I/O of its own. On
 * the HCI side a command is checked for length, dispatched on its opcode, and answered with
 * exactly one event built by the two event helpers. Name and scan-enable writes change the
 * responder's state, which later reads report, and boot values can replace the name and address
 * between commands. The BCCMD side keeps no state: it edits a copy of the request, taking values
 * from the identity the caller passes in.
 */
#include "responder.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "hci.h"

namespace bcsp_tools {

namespace {

constexpr size_t LOCAL_NAME_SIZE = 248;

void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// The length byte counts the command credit (the 1), the two opcode bytes and `returns`, so
// `returns` may hold at most 252 bytes before the cast wraps. The longest built here is the local
// name reply: 1 + 248 bytes, giving a length of 252.
std::vector<uint8_t> CommandComplete(uint16_t opcode, const std::vector<uint8_t>& returns) {
  std::vector<uint8_t> event{EVT_COMMAND_COMPLETE, static_cast<uint8_t>(3 + returns.size()), 1};
  Put16(event, opcode);
  event.insert(event.end(), returns.begin(), returns.end());
  return event;
}

std::vector<uint8_t> CommandStatus(uint16_t opcode, uint8_t status) {
  std::vector<uint8_t> event{EVT_COMMAND_STATUS, 4, status, 1};
  Put16(event, opcode);
  return event;
}

// Supported-commands bitmap (octet, bit) for what this responder answers.
std::vector<uint8_t> SupportedCommands() {
  std::vector<uint8_t> bits(64, 0);
  for (auto [octet, bit] : std::initializer_list<std::pair<int, int>>{
           {5, 6},   // Set Event Mask
           {5, 7},   // Reset
           {7, 0},   // Write Local Name
           {7, 1},   // Read Local Name
           {7, 6},   // Read Scan Enable
           {7, 7},   // Write Scan Enable
           {10, 6},  // Host Buffer Size
           {14, 3},  // Read Local Version Information
           {14, 5},  // Read Local Supported Features
           {14, 7},  // Read Buffer Size
           {15, 1},  // Read BD_ADDR
       }) {
    // OR-ing keeps bits set earlier in the same octet: bits 3, 5 and 7 of octet 14 add up to 0xA8.
    bits[octet] = static_cast<uint8_t>(bits[octet] | (1u << bit));
  }
  return bits;
}

}  // namespace

HciResponder::HciResponder(ControllerIdentity identity) : identity_(std::move(identity)) {}

// Scan enable is left as it was; only Reset or a write changes it.
void HciResponder::TakeBootIdentity(const BootIdentity& boot) {
  if (boot.bdAddr) identity_.bdAddr = *boot.bdAddr;
  if (boot.localName) identity_.localName = boot.localName->substr(0, LOCAL_NAME_SIZE);
}

std::vector<std::vector<uint8_t>> HciResponder::Answer(const uint8_t* command, size_t count) {
  if (command == nullptr || count < 3) {
    uint16_t opcode = command != nullptr && count >= 2
                          ? static_cast<uint16_t>(command[0] | (command[1] << 8))
                          : 0;
    return {CommandStatus(opcode, STATUS_INVALID_PARAMETERS)};
  }
  const uint16_t opcode = static_cast<uint16_t>(command[0] | (command[1] << 8));
  const uint8_t paramLength = command[2];
  // `count` is at least 3 here, so the subtraction cannot wrap. Five bytes claiming 3 parameters
  // are refused (2 < 3), while bytes beyond the claimed length are ignored.
  if (count - 3 < paramLength) return {CommandStatus(opcode, STATUS_INVALID_PARAMETERS)};
  const uint8_t* params = command + 3;
  const uint8_t ok = STATUS_SUCCESS;

  switch (opcode) {
    case OP_RESET:
      scanEnable_ = 0;
      return {CommandComplete(opcode, {ok})};
    case OP_SET_EVENT_MASK:
    case OP_HOST_BUFFER_SIZE:
      return {CommandComplete(opcode, {ok})};
    case OP_WRITE_SCAN_ENABLE:
      // A command with zero parameters passes the length check above, so `params[0]` needs its own
      // guard.
      if (paramLength < 1) return {CommandStatus(opcode, STATUS_INVALID_PARAMETERS)};
      scanEnable_ = params[0];
      return {CommandComplete(opcode, {ok})};
    case OP_READ_SCAN_ENABLE:
      return {CommandComplete(opcode, {ok, scanEnable_})};
    case OP_WRITE_LOCAL_NAME: {
      // The name is zero-terminated unless it fills all 248 bytes.
      const uint8_t* end = std::find(params, params + paramLength, 0);
      // Without a zero, `end` is the end of the parameters, so up to 255 bytes can be stored; the
      // read below cuts them to 248.
      identity_.localName.assign(params, end);
      return {CommandComplete(opcode, {ok})};
    }
    case OP_READ_LOCAL_NAME: {
      std::vector<uint8_t> r{ok};
      std::string name = identity_.localName.substr(0, LOCAL_NAME_SIZE);
      r.insert(r.end(), name.begin(), name.end());
      // Zero padding makes the reply 249 bytes whatever the name's length.
      r.resize(1 + LOCAL_NAME_SIZE, 0);
      return {CommandComplete(opcode, r)};
    }
    case OP_READ_BD_ADDR: {
      std::vector<uint8_t> r{ok};
      r.insert(r.end(), identity_.bdAddr.begin(), identity_.bdAddr.end());
      return {CommandComplete(opcode, r)};
    }
    case OP_READ_LOCAL_VERSION: {
      std::vector<uint8_t> r{ok, identity_.hciVersion};
      Put16(r, identity_.hciRevision);
      r.push_back(identity_.lmpVersion);
      Put16(r, identity_.manufacturer);
      Put16(r, identity_.lmpSubversion);
      return {CommandComplete(opcode, r)};
    }
    case OP_READ_LOCAL_COMMANDS: {
      std::vector<uint8_t> r{ok};
      std::vector<uint8_t> bits = SupportedCommands();
      r.insert(r.end(), bits.begin(), bits.end());
      return {CommandComplete(opcode, r)};
    }
    case OP_READ_LOCAL_FEATURES:
      // 3-slot and 5-slot packets, encryption, SCO/eSCO, EDR 2/3 Mb/s, sniff, hold, park.
      return {CommandComplete(opcode, {ok, 0xFF, 0xFF, 0x8F, 0xFE, 0x9B, 0xF9, 0x00, 0x80})};
    case OP_READ_BUFFER_SIZE: {
      std::vector<uint8_t> r{ok};
      Put16(r, identity_.aclDataLength);
      r.push_back(identity_.scoDataLength);
      Put16(r, identity_.aclPackets);
      Put16(r, identity_.scoPackets);
      return {CommandComplete(opcode, r)};
    }
    default:
      return {CommandStatus(opcode, STATUS_UNKNOWN_COMMAND)};
  }
}

// Eight bytes are enough, fewer than a full BCCMD header, and the request type is not looked at.
bool IsWarmResetRequest(const uint8_t* payload, size_t count) {
  return payload != nullptr && count >= 8 && payload[6] == (BCCMD_VARID_WARM_RESET & 0xFF) &&
         payload[7] == (BCCMD_VARID_WARM_RESET >> 8);
}

std::optional<std::vector<uint8_t>> BccmdReply(const uint8_t* payload, size_t count,
                                               const ControllerIdentity& identity) {
  if (payload == nullptr || count < BCCMD_HEADER_SIZE || IsWarmResetRequest(payload, count)) {
    return std::nullopt;
  }
  // Copying the request hands back its length field, sequence number, variable id and any trailing
  // bytes unchanged, and makes the reply as long as the request.
  std::vector<uint8_t> reply(payload, payload + count);
  const uint16_t type = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
  const uint16_t varId = static_cast<uint16_t>(payload[6] | (payload[7] << 8));
  std::optional<uint16_t> value;
  if (varId == BCCMD_VARID_BUILDID) value = identity.buildId;
  if (varId == BCCMD_VARID_CHIPVER) value = identity.chipVersion;
  uint16_t status = BCCMD_STATUS_NO_SUCH_VARID;
  // Type is tested before room, so a 10-byte SETREQ of the build id gets READ_ONLY, while an
  // 11-byte GETREQ gets TOO_BIG because the value needs bytes 10 and 11.
  if (value && type != BCCMD_GETREQ) {
    status = BCCMD_STATUS_READ_ONLY;
  } else if (value && count < BCCMD_HEADER_SIZE + 2) {
    status = BCCMD_STATUS_TOO_BIG;
  } else if (value) {
    status = BCCMD_STATUS_OK;
    reply[BCCMD_HEADER_SIZE] = static_cast<uint8_t>(*value & 0xFF);
    reply[BCCMD_HEADER_SIZE + 1] = static_cast<uint8_t>(*value >> 8);
  }
  reply[0] = BCCMD_GETRESP & 0xFF;
  reply[1] = BCCMD_GETRESP >> 8;
  reply[8] = static_cast<uint8_t>(status & 0xFF);
  reply[9] = static_cast<uint8_t>(status >> 8);
  return reply;
}

}  // namespace bcsp_tools

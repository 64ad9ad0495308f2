#include <cstdio>

#include "commands.h"
#include "hci_decode.h"

namespace bcsp_tools {

int Fail(const std::string& what, const std::string& reason) {
  std::fprintf(stderr, "bcsp %s: %s\n", what.c_str(), reason.c_str());
  return 1;
}

std::vector<uint8_t> HciCommand(uint16_t opcode, const std::vector<uint8_t>& params) {
  std::vector<uint8_t> packet;
  packet.reserve(4 + params.size());
  packet.push_back(1);
  packet.push_back(static_cast<uint8_t>(opcode & 0xFF));
  packet.push_back(static_cast<uint8_t>(opcode >> 8));
  packet.push_back(static_cast<uint8_t>(params.size()));
  for (uint8_t b : params)
    packet.push_back(b);
  return packet;
}

std::optional<ReceivedPacket> Transact(const std::vector<uint8_t>& command,
                                       std::chrono::milliseconds timeout, int32_t* sent) {
  HostSession& host = HostSession::Get();
  const uint16_t opcode =
      command.size() >= 3 ? static_cast<uint16_t>(command[1] | (command[2] << 8)) : 0;
  int32_t result = host.Send(command);
  if (sent != nullptr) *sent = result;
  if (result == 0) return std::nullopt;
  return host.WaitPacket(
      [opcode](const ReceivedPacket& p) {
        if (p.bytes.empty() || p.bytes[0] != 4) return false;
        DecodedEvent d = DecodeEvent(p.bytes.data() + 1, p.bytes.size() - 1);
        return d.answersCommand && d.opcode == opcode;
      },
      timeout);
}

double Ms(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace bcsp_tools

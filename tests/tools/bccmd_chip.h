// A BCCMD request as the program sends it, through the emulated chip and back through the
// program's answer reader: the transport the BCCMD tests drive the client with.
#pragma once

#include <cstdint>
#include <vector>

#include "bccmd_client.h"
#include "bccmd_device.h"
#include "bccmd_pdu.h"

namespace bcsp_tools {

// The vendor event that carries `pdu` up from channel 2.
inline std::vector<uint8_t> Channel2Event(const std::vector<uint8_t>& pdu) {
  std::vector<uint8_t> event{0x04, 0xFF, static_cast<uint8_t>(pdu.size() + 1), 0xC2};
  event.insert(event.end(), pdu.begin(), pdu.end());
  return event;
}

inline BccmdExchange ThroughDevice(BccmdDevice& device, const bccmd::Pdu& request,
                                   BccmdReset* reset = nullptr) {
  const std::vector<uint8_t> bytes = bccmd::Encode(request);
  BccmdOutcome out = device.Handle(bytes.data(), bytes.size());
  if (reset != nullptr) *reset = out.reset;
  if (!out.reply) return {std::nullopt, "no answer"};
  BccmdExchange x;
  x.answer = ReadAnswer(Channel2Event(*out.reply), request.seq, request.varId, &x.error);
  return x;
}

}  // namespace bcsp_tools

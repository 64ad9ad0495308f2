// The emulated chip's BCCMD side: answers the PDUs that arrive on channel 2 from its PS
// store and says when the chip must reboot. Pure logic, no line; one owner, no locking.
//
// Variables: buildid (0x2819), chipver (0x281A), chiprev (0x281B) read only; coldreset
// (0x4001) and warmreset (0x4002) reboot without an answer (the chip is gone before it could
// send one); ps (0x7003) reads, writes and clears keys; psnext (0x3005) walks the keys that
// hold a value. Every other variable, including every one whose meaning is not known here:
// "no such variable". Answers are the request returned as GETRESP, same size, with the status set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ps_store.h"

namespace bcsp_tools {

enum class BccmdReset { None, Warm, Cold };

struct BccmdOutcome {
  std::optional<std::vector<uint8_t>> reply;  // the channel-2 payload to send back
  BccmdReset reset = BccmdReset::None;        // reboot once the request is acknowledged
};

// The line rates the emulated UART can run; a rate key naming another is refused.
bool EmulatorSupportsRate(uint32_t baud);
// The supported rate a rate-key value stands for (within 1%: the key is rounded), or 0.
uint32_t RateForPsValue(uint16_t value);

class BccmdDevice {
 public:
  explicit BccmdDevice(PsStore store) : store_(std::move(store)) {}

  // One request PDU (a channel-2 payload). A payload shorter than the BCCMD header gets no
  // answer; a malformed one "bad request".
  BccmdOutcome Handle(const uint8_t* payload, size_t count);

  // The reboot takes effect: a cold one clears the RAM store.
  void Reboot(BccmdReset kind);
  // The rate the UART runs at after a reboot: the rate key as the stores hold it now.
  uint32_t LineRate() const;

  PsStore& Store() { return store_; }
  const PsStore& Store() const { return store_; }

 private:
  uint16_t PsAccessStatus(uint16_t type, std::vector<uint16_t>* value);

  PsStore store_;
};

}  // namespace bcsp_tools

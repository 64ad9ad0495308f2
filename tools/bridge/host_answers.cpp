#include "host_answers.h"

#include <algorithm>

#include "h4_parser.h"

namespace bcsp_bridge {

namespace {

constexpr uint8_t EVENT_COMMAND_COMPLETE = 0x0E;
constexpr uint8_t EVENT_COMMAND_STATUS = 0x0F;
constexpr uint8_t EVENT_HARDWARE_ERROR = 0x10;
constexpr uint8_t EVENT_CONNECTION_COMPLETE = 0x03;
constexpr uint8_t EVENT_DISCONNECTION_COMPLETE = 0x05;
constexpr uint8_t EVENT_LE_META = 0x3E;
constexpr uint8_t LE_CONNECTION_COMPLETE = 0x01;
constexpr uint8_t LE_ENHANCED_CONNECTION_COMPLETE = 0x0A;
constexpr uint16_t HANDLE_MASK = 0x0FFF;
constexpr uint8_t VENDOR_OPCODE_HIGH = 0xFC;
constexpr uint16_t OP_HOST_NUMBER_OF_COMPLETED_PACKETS = 0x0C35;
// Bits of the tunnel's descriptor that a BCSP header keeps.
constexpr uint8_t HEADER_CHANNEL_MASK = 0x0F;

}  // namespace

std::vector<uint8_t> CommandStatusEvent(uint16_t opcode, uint8_t status) {
  return {H4_EVENT,
          EVENT_COMMAND_STATUS,
          4,
          status,
          1,
          static_cast<uint8_t>(opcode & 0xFF),
          static_cast<uint8_t>(opcode >> 8)};
}

std::vector<uint8_t> HardwareErrorEvent(uint8_t code) {
  return {H4_EVENT, EVENT_HARDWARE_ERROR, 1, code};
}

int CommandOpcode(const uint8_t* packet, size_t count) {
  if (count < 4 || packet[0] != H4_COMMAND) return -1;
  return packet[1] | (packet[2] << 8);
}

int TunnelChannel(const uint8_t* packet, size_t count) {
  if (count < 5 || packet[0] != H4_COMMAND || packet[2] != VENDOR_OPCODE_HIGH) return -1;
  return packet[4] & HEADER_CHANNEL_MASK;
}

bool TunnelsOntoLinkChannel(const uint8_t* packet, size_t count) {
  const int channel = TunnelChannel(packet, count);
  return channel == 0 || channel == 1;
}

namespace {

bool EraseFirst(std::deque<uint16_t>& list, uint16_t opcode) {
  auto at = std::find(list.begin(), list.end(), opcode);
  if (at == list.end()) return false;
  list.erase(at);
  return true;
}

}  // namespace

void CommandLedger::Sent(const uint8_t* packet, size_t count) {
  const int opcode = CommandOpcode(packet, count);
  if (opcode < 0 || (opcode >> 8) == VENDOR_OPCODE_HIGH ||
      opcode == OP_HOST_NUMBER_OF_COMPLETED_PACKETS) {
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // The host moved on: an answer of this opcode is for the new command.
  EraseFirst(failed_, static_cast<uint16_t>(opcode));
  if (pending_.size() >= limit_) pending_.pop_front();
  pending_.push_back(static_cast<uint16_t>(opcode));
}

void CommandLedger::Unsent(uint16_t opcode) {
  std::lock_guard<std::mutex> guard(lock_);
  auto at = std::find(pending_.rbegin(), pending_.rend(), opcode);
  if (at != pending_.rend()) pending_.erase(std::next(at).base());
}

bool CommandLedger::Seen(const uint8_t* packet, size_t count, Clock::time_point now) {
  if (count < 2 || packet[0] != H4_EVENT) return true;
  size_t at = 0;  // where the answered opcode starts
  if (packet[1] == EVENT_COMMAND_COMPLETE) {
    at = 4;  // 04 0E len ncmd opcode
  } else if (packet[1] == EVENT_COMMAND_STATUS) {
    at = 5;  // 04 0F len status ncmd opcode
  } else {
    return true;
  }
  if (count < at + 2) return true;
  const auto opcode = static_cast<uint16_t>(packet[at] | (packet[at + 1] << 8));
  std::lock_guard<std::mutex> guard(lock_);
  if (restored_ && now > lateUntil_) failed_.clear();
  if (EraseFirst(pending_, opcode)) return true;
  return !EraseFirst(failed_, opcode);
}

std::vector<uint16_t> CommandLedger::FailPending() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint16_t> out(pending_.begin(), pending_.end());
  failed_.insert(failed_.end(), pending_.begin(), pending_.end());
  while (failed_.size() > limit_)
    failed_.pop_front();
  pending_.clear();
  restored_ = false;  // held back until 2 s after the link is back
  return out;
}

void CommandLedger::Restored(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  restored_ = true;
  lateUntil_ = now + kLateAnswers;
}

size_t CommandLedger::Pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}

void CommandLedger::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  pending_.clear();
  failed_.clear();
}

std::vector<uint8_t> DisconnectionCompleteEvent(uint16_t handle, uint8_t reason) {
  return {H4_EVENT, EVENT_DISCONNECTION_COMPLETE,        4,
          0,        static_cast<uint8_t>(handle & 0xFF), static_cast<uint8_t>(handle >> 8),
          reason};
}

void ConnectionSet::Seen(const uint8_t* packet, size_t count) {
  if (count < 3 || packet[0] != H4_EVENT) return;
  // Where the status byte is; the handle follows it.
  size_t status = 0;
  bool opens = true;
  if (packet[1] == EVENT_CONNECTION_COMPLETE) {
    status = 3;
  } else if (packet[1] == EVENT_DISCONNECTION_COMPLETE) {
    status = 3;
    opens = false;
  } else if (packet[1] == EVENT_LE_META && count >= 4 &&
             (packet[3] == LE_CONNECTION_COMPLETE ||
              packet[3] == LE_ENHANCED_CONNECTION_COMPLETE)) {
    status = 4;
  } else {
    return;
  }
  if (count < status + 3 || packet[status] != 0) return;
  const auto handle =
      static_cast<uint16_t>((packet[status + 1] | (packet[status + 2] << 8)) & HANDLE_MASK);
  std::lock_guard<std::mutex> guard(lock_);
  auto at = std::find(open_.begin(), open_.end(), handle);
  if (opens && at == open_.end()) open_.push_back(handle);
  if (!opens && at != open_.end()) open_.erase(at);
}

std::vector<uint16_t> ConnectionSet::TakeOpen() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint16_t> out;
  out.swap(open_);
  return out;
}

}  // namespace bcsp_bridge

/*
 * A byte stream runs through a small state machine: type byte, header, payload, then type again.
 * need_ holds how many bytes the current state still lacks and packet_ gathers what has arrived,
 * so a packet may be spread over several Feed calls. A handler that returns false ends the Feed
 * with all partial state cleared.
 */
#include "h4_parser.h"

#include <algorithm>
#include <cstdio>

namespace bcsp_bridge {

std::string DescribeH4Fault(const H4Result& fault) {
  char text[128];
  switch (fault.outcome) {
    case H4Outcome::BadType:
      std::snprintf(text, sizeof text, "bad H4 packet type 0x%02X", fault.type);
      break;
    case H4Outcome::Oversize:
      std::snprintf(text, sizeof text, "H4 packet of type %u with length %zu, past the limit",
                    fault.type, fault.length);
      break;
    default:
      std::snprintf(text, sizeof text, "H4 packet of type %u, %zu bytes", fault.type, fault.size);
      break;
  }
  return text;
}

size_t H4Parser::HeaderSize(uint8_t type) {
  switch (type) {
    case H4_COMMAND:
      return 3;  // opcode, parameter length
    case H4_ACL:
      return 4;  // handle and flags, 16-bit data length
    case H4_SCO:
      return 3;  // handle and flags, data length
    case H4_EVENT:
      return 2;  // event code, parameter length
    // Size 0 doubles as the mark of an unknown type, which Feed tests for.
    default:
      return 0;
  }
}

// Valid only once the header is complete. The ACL length is little-endian: bytes 0x34 0x12 give
// 0x1234, or 4660.
size_t H4Parser::PayloadLength() const {
  const uint8_t* h = packet_.data() + 1;
  switch (packet_[0]) {
    case H4_COMMAND:
    case H4_SCO:
      return h[2];
    case H4_ACL:
      return static_cast<size_t>(h[2] | (h[3] << 8));
    default:
      return h[1];
  }
}

void H4Parser::Reset() {
  state_ = State::Type;
  packet_.clear();
  need_ = 0;
  discard_ = 0;
}

bool H4Parser::Feed(const uint8_t* data, size_t count, const Handler& handler) {
  size_t at = 0;
  while (at < count) {
    if (discard_ != 0) {
      const size_t n = std::min(discard_, count - at);
      discard_ -= n;
      at += n;
      continue;
    }
    if (state_ == State::Type) {
      const uint8_t type = data[at++];
      const size_t header = HeaderSize(type);
      if (header == 0) {
        H4Result fault{H4Outcome::BadType, type, 0, nullptr, 0};
        if (!handler(fault)) {
          Reset();
          return false;
        }
        continue;
      }
      packet_.assign(1, type);
      need_ = header;
      state_ = State::Header;
      continue;
    }
    const size_t n = std::min(need_, count - at);
    packet_.insert(packet_.end(), data + at, data + at + n);
    at += n;
    need_ -= n;
    if (need_ != 0) continue;
    if (state_ == State::Header) {
      const size_t length = PayloadLength();
      // The limit covers header and payload but not the type byte. With a limit of 4095, an ACL
      // packet with its 4-byte header may carry 4091 payload bytes; 4092 is reported as oversize.
      if (packet_.size() - 1 + length > maxPacket_) {
        H4Result fault{H4Outcome::Oversize, packet_[0], length, nullptr, 0};
        Reset();
        // Set after Reset, which zeroes it, and before the handler, so that a Reset made by the
        // handler stays in force.
        discard_ = length;
        if (!handler(fault)) {
          Reset();
          return false;
        }
        continue;
      }
      state_ = State::Payload;
      need_ = length;
      // An empty payload falls through and is delivered now; going round the loop would hold it
      // back if the input ended with the header.
      if (need_ != 0) continue;
    }
    // A whole packet. The state is reset before the handler runs, which may close the stream.
    std::vector<uint8_t> whole;
    whole.swap(packet_);
    state_ = State::Type;
    H4Result packet{H4Outcome::Packet, whole[0], whole.size() - 1, whole.data(), whole.size()};
    if (!handler(packet)) {
      Reset();
      return false;
    }
    packet_.swap(whole);  // keep the allocation for the next packet
    packet_.clear();
  }
  return true;
}

}  // namespace bcsp_bridge

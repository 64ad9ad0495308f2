// An incremental H4 parser: a byte stream of HCI packets, each behind its one-byte packet type
// (1 command, 2 ACL data, 3 SCO data, 4 event), cut into whole packets.
//
// Its output does not depend on how the stream is split into reads. Faults are reported, never
// skipped silently: a type byte outside 1..4 is reported and that one byte dropped; a length
// field that makes the packet larger than the limit is reported and exactly that many payload
// bytes are discarded, so the framing stays aligned for whoever goes on reading. The state is
// reset before each report, so a handler may close the stream (or Reset) from inside it.
//
// One parser per stream and per connection; not thread-safe (one reading thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bcsp_bridge {

constexpr uint8_t H4_COMMAND = 1;
constexpr uint8_t H4_ACL = 2;
constexpr uint8_t H4_SCO = 3;
constexpr uint8_t H4_EVENT = 4;

// The largest HCI packet (type byte not counted) that a BCSP link can carry: its payload
// length field has 12 bits. Commands, SCO and events (one-byte lengths) always fit.
constexpr size_t H4_MAX_PACKET = 4095;

enum class H4Outcome {
  Packet,    // `bytes`: one whole packet, type byte first
  BadType,   // `type`: the byte that is no packet type (dropped)
  Oversize,  // `type`, `length`: the length field past the limit (that many bytes discarded)
};

struct H4Result {
  H4Outcome outcome = H4Outcome::Packet;
  uint8_t type = 0;
  size_t length = 0;  // payload length from the header (Oversize)
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

// One line, for logs and for the reason a client is closed.
std::string DescribeH4Fault(const H4Result& fault);

class H4Parser {
 public:
  // Returns false to stop the current Feed (the stream was closed, say); what was not consumed
  // is then dropped with the rest of the state.
  using Handler = std::function<bool(const H4Result&)>;

  explicit H4Parser(size_t maxPacket = H4_MAX_PACKET) : maxPacket_(maxPacket) {}

  // Parses `count` bytes, calling `handler` for every packet and fault they complete, in
  // stream order. Returns false when the handler stopped it.
  bool Feed(const uint8_t* data, size_t count, const Handler& handler);
  // Back to "expecting a type byte", anything partial forgotten (a new connection).
  void Reset();
  // True when no packet is partly received (between packets).
  bool Idle() const { return state_ == State::Type && discard_ == 0; }

 private:
  enum class State { Type, Header, Payload };
  static size_t HeaderSize(uint8_t type);
  size_t PayloadLength() const;

  const size_t maxPacket_;
  State state_ = State::Type;
  std::vector<uint8_t> packet_;  // type byte, header, payload so far
  size_t need_ = 0;              // bytes still wanted for the current state
  size_t discard_ = 0;           // payload bytes of an oversize packet still to skip
};

}  // namespace bcsp_bridge

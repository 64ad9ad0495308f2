/*
 * Turns each BCSP frame into trace text: header fields and check result, then the link message's
 * name, a marker, or the decoded HCI content. Line remembers unacknowledged reliable frames in
 * unacked_, with index 0 for sent and 1 for received frames, and uses them to spot
 * retransmissions. It therefore needs the frames of both directions, in the order they crossed the
 * link. Frames that are short or fail a check are printed but leave that state alone.
 */
#include "trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bcsp/bcsp.h"
#include "hci_decode.h"

namespace bcsp_tools {

namespace {

struct LeMessage {
  uint8_t bytes[4];
  const char* name;
};
// The names also steer the code: Line recognises the two messages that reset its state by the Y as
// second letter, so renaming an entry can change behaviour.
constexpr LeMessage kLeMessages[] = {
    {{0xDA, 0xDC, 0xED, 0xED}, "SYNC"},
    {{0xAC, 0xAF, 0xEF, 0xEE}, "SYNC-RESP"},
    {{0xAD, 0xEF, 0xAC, 0xED}, "CONF"},
    {{0xDE, 0xAD, 0xD0, 0xD0}, "CONF-RESP"},
};

const char* ChannelName(uint8_t channel) {
  switch (channel) {
    case 0:
      return "ack";
    case 1:
      return "le";
    case 2:
      return "vendor";
    case 3:
      return "bccmd";
    case 4:
      return "hq";
    case 5:
      return "hci";
    case 6:
      return "acl";
    case 7:
      return "sco";
    default:
      return "ch";
  }
}

// Each text starts with a space because it is appended straight to the line; a good frame adds
// nothing.
const char* StatusText(int32_t status) {
  switch (status) {
    case BCSP_TAP_OK:
      return "";
    case BCSP_TAP_BAD_CHECKSUM:
      return " BAD-HEADER-CHECKSUM";
    case BCSP_TAP_BAD_LENGTH:
      return " BAD-LENGTH";
    case BCSP_TAP_BAD_CRC:
      return " BAD-CRC";
    default:
      return " BAD";
  }
}

// What the payload says, for the channels that carry HCI: the decoder's first line after the
// frame, its further lines below it, aligned with the frame's fields.
std::string Decoded(bool received, uint8_t channel, const uint8_t* body, uint32_t length) {
  std::string text;
  if (channel == 5) {
    text = received ? DecodeEvent(body, length).text : DecodeCommand(body, length);
  } else if (channel == 6) {
    text = DecodeAcl(body, length);
  } else if (channel == 7) {
    text = DecodeSco(body, length);
  } else {
    return std::string();
  }
  // 17 is the width of the "[%9.3f ms] %c " prefix: 1 + 9 + 5 for the time, then the direction
  // mark and a space.
  const std::string indent(17, ' ');
  // Each step skips the newline and the indent just inserted, so the search resumes in the
  // original text.
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += indent.size() + 1)
    text.insert(at + 1, indent);
  return "  " + text;
}

}  // namespace

std::string FrameTrace::Line(double ms, bool received, const uint8_t* frame, uint32_t length,
                             int32_t status) {
  char head[64];
  std::snprintf(head, sizeof head, "[%9.3f ms] %c ", ms, received ? '>' : '<');
  std::string line = head;
  // The header takes four bytes, so nothing below may be read from a shorter frame.
  if (length < 4) {
    return line + "short frame of " + std::to_string(length) + " bytes" + StatusText(status);
  }
  // One byte packs four fields: 0xD1 is seq 1, ack 2, with the CRC and reliable bits set.
  const uint8_t seq = frame[0] & 7;
  const uint8_t ack = (frame[0] >> 3) & 7;
  const bool crc = (frame[0] & 0x40) != 0;
  const bool reliable = (frame[0] & 0x80) != 0;
  const uint8_t channel = frame[1] & 0x0F;
  // The 12-bit length has its low four bits in the upper half of byte 1: bytes 0x35 0x01 mean
  // channel 5 and length 3 + 16 = 19.
  const uint16_t payload = static_cast<uint16_t>((frame[1] >> 4) | (frame[2] << 4));
  char fields[128];
  std::snprintf(fields, sizeof fields, "%s seq %u ack %u ch %u %-6s len %4u crc %s",
                reliable ? "rel  " : "unrel", seq, ack, channel, ChannelName(channel), payload,
                !crc ? "none" : (status == BCSP_TAP_BAD_CRC ? "bad" : "ok"));
  line += fields;
  line += StatusText(status);
  if (status != BCSP_TAP_OK) return line;  // the receiver drops it: no state changes

  // An acknowledgement number releases the other side's frames before it.
  std::deque<Outstanding>& acked = unacked_[received ? 0 : 1];
  // The number names the next frame expected: with 1, 2 and 3 outstanding, ack 3 leaves just 3. A
  // number not in the queue empties it.
  while (!acked.empty() && acked.front().seq != ack)
    acked.pop_front();

  const uint8_t* body = frame + 4;
  // The header may claim more than was captured, so reading is limited to the bytes present, while
  // the printed len stays as claimed.
  const uint32_t bodyLength = std::min<uint32_t>(payload, length - 4);
  if (channel == 1 && !reliable && bodyLength == 4) {
    for (const LeMessage& m : kLeMessages) {
      if (std::memcmp(body, m.bytes, 4) == 0) {
        // A SYNC or SYNC-RESP starts the link afresh: nothing is outstanding any more.
        if (m.name[1] == 'Y') {
          unacked_[0].clear();
          unacked_[1].clear();
        }
        return line + "  " + m.name;
      }
    }
  }
  if (!reliable && payload == 0 && channel == 0) return line + "  ack-only";
  if (!reliable) return line + Decoded(received, channel, body, bodyLength);

  // Byte 0 is left out because a resent frame may carry a newer ack number.
  std::vector<uint8_t> content{frame[1], frame[2]};
  content.insert(content.end(), body, body + bodyLength);
  std::deque<Outstanding>& mine = unacked_[received ? 1 : 0];
  for (const Outstanding& o : mine) {
    // Sequence numbers wrap after 7, so the content has to match too. The frame is already queued
    // and isn't added again.
    if (o.seq == seq && o.content == content) return line + "  retransmission";
  }
  mine.push_back(Outstanding{seq, std::move(content)});
  return line + Decoded(received, channel, body, bodyLength);
}

}  // namespace bcsp_tools

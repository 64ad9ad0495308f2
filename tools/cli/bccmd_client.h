// The host's end of BCCMD for the bcsp program: requests as type-12 host packets, answers
// read from the vendor-specific events that channel 2 arrives as, and the psload driver.
// Pure functions over byte vectors (no line, no library), so the tests run them against the
// emulator's BCCMD side directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bccmd_pdu.h"
#include "ps_store.h"

namespace bcsp_tools {

// Type 12, then the PDU: the transport sends it on channel 2.
std::vector<uint8_t> BccmdHostPacket(const bccmd::Pdu& pdu);

// True for a vendor-specific event that came from channel 2: 04 FF L C2, then a PDU.
bool IsChannel2Event(const std::vector<uint8_t>& hostPacket);

// The sequence number of the PDU in a channel-2 event; none when too short to hold one.
std::optional<uint16_t> AnswerSeq(const std::vector<uint8_t>& hostPacket);

// The answer to the request (`seq`, `varId`) in a channel-2 event, or none with `error`
// saying what was wrong: not a channel-2 event, a PDU that does not decode, not a GETRESP,
// another sequence number or variable. The PDU's size is taken from the packet, never from
// the event's one-byte parameter length, which cannot describe a PDU of 255 bytes or more.
std::optional<bccmd::Pdu> ReadAnswer(const std::vector<uint8_t>& hostPacket, uint16_t seq,
                                     uint16_t varId, std::string* error);

// A request and the PDU that answered it, or the reason there is none ("no answer within
// 2000 ms", a malformed answer). The program sends over the library; the tests call the
// emulator's BCCMD side.
struct BccmdExchange {
  std::optional<bccmd::Pdu> answer;
  std::string error;
};
using BccmdTransport = std::function<BccmdExchange(const bccmd::Pdu& request)>;

// Room asked for in a PS read: enough for every key the tools name; a longer key is read
// again at the length the chip reports.
constexpr uint16_t PS_READ_ROOM = 32;
// Keeps one answer within a vendor event's parameter length (255 bytes).
constexpr uint16_t PS_MAX_WORDS = 120;

struct PsReply {
  uint16_t status = bccmd::STATUS_OK;
  PsWords words;      // the value read (psget)
  std::string error;  // transport or malformed answer; status is meaningless then
};
PsReply PsGet(const BccmdTransport& send, uint16_t* seq, uint16_t key, uint16_t store);
PsReply PsSet(const BccmdTransport& send, uint16_t* seq, uint16_t key, uint16_t store,
              const PsWords& value);
PsReply PsClear(const BccmdTransport& send, uint16_t* seq, uint16_t key, uint16_t store);

// psload: sets every entry of `file` in order, one line of report per key. Lines the file
// could not be read at are reported first; they, like a refused key, are failures: without
// `keepGoing` nothing is sent when the file has bad lines, and the first refused key ends
// the load. Returns the number of failures.
int PsLoad(const PsrFile& file, uint16_t store, bool keepGoing, const BccmdTransport& send,
           uint16_t* seq, std::vector<std::string>* report);

// "&01be (uart_baud) = 0ebf" with a note for keys the tools understand (the rate, the
// address).
std::string DescribePsValue(uint16_t key, const PsWords& words);

}  // namespace bcsp_tools

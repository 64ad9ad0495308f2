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
// Keeps one answer within a vendor event's parameter length (255 bytes); the same bound as a
// .psr file's values.
constexpr uint16_t PS_MAX_WORDS = PSR_MAX_VALUE_WORDS;

struct PsReply {
  uint16_t status = bccmd::STATUS_OK;
  PsWords words;      // the value read (psget)
  uint16_t next = 0;  // the next key (PsNext); 0 past the last
  std::string error;  // transport or malformed answer; status is meaningless then
};
PsReply PsGet(const BccmdTransport& send, uint16_t* seq, uint16_t key, uint16_t store);
// A write is a success only when the answer confirms it: status ok, the same key, length,
// store and value words. Anything else is `error` ("answer does not confirm the write: ...").
PsReply PsSet(const BccmdTransport& send, uint16_t* seq, uint16_t key, uint16_t store,
              const PsWords& value);
PsReply PsClear(const BccmdTransport& send, uint16_t* seq, uint16_t key, uint16_t store);
// The key after `after` that holds a value in `store` (psnext).
PsReply PsNext(const BccmdTransport& send, uint16_t* seq, uint16_t after, uint16_t store);

// Every key that holds a value in `store`, in order (psnext from 0 until it answers 0). An
// answer that does not move forward is malformed: the walk is bounded by the key space.
struct PsKeyList {
  std::vector<uint16_t> keys;
  uint16_t status = bccmd::STATUS_OK;
  std::string error;
};
PsKeyList PsList(const BccmdTransport& send, uint16_t* seq, uint16_t store);

// psload (and, with `dryRun`, pscheck): every entry of `file` in order, one line of report
// per key. Lines the file could not be read at are reported first; they, like a refused key,
// are failures: without `keepGoing` nothing is sent when the file has bad lines, and the
// first refused key ends the load. A dry run writes nothing: it reads each key instead, so a
// key the chip does not have fails as it would in the load, and says what would change.
// Returns the number of failures.
int PsLoad(const PsrFile& file, uint16_t store, bool keepGoing, const BccmdTransport& send,
           uint16_t* seq, std::vector<std::string>* report, bool dryRun = false);

// "&0001 bdaddr (4 words): Bluetooth device address...": one line of pslist.
std::string DescribePsKey(uint16_t key);
// The keys and values as .psr text that psload reads back, in key order:
// "&kkkk = wwww ... // name".
std::string PsrText(const std::vector<std::pair<uint16_t, PsWords>>& values);

// "&01be (uart_baud) = 0ebf" with a note for keys the tools understand (the rate, the
// address).
std::string DescribePsValue(uint16_t key, const PsWords& words);

}  // namespace bcsp_tools

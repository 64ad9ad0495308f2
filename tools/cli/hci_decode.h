// Readable HCI packets, as a monitor prints them, and the hex helpers of the command-line
// program. Names come from tables (data/hci_values.tsv, copied from Wireshark's own; and
// data/hci_fields.tsv, the parameter layouts), so `hci`, `--trace` and `bridge --trace` all
// print the same words. Text a controller supplies is escaped (psr_file.h's EscapeText).
// Every function is pure and safe on any thread; none reads past `count`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bcsp_tools {

// "01 03 0C 00"
std::string HexBytes(const uint8_t* bytes, size_t count);
std::string HexBytes(const std::vector<uint8_t>& bytes);
// At most `limit` bytes, then " ... (N bytes)" when there were more.
std::string HexPreview(const std::vector<uint8_t>& bytes, size_t limit = 64);

// A BD_ADDR stored least significant byte first, printed most significant first.
std::string FormatBdAddr(const uint8_t* littleEndian6);

// Parses hex tokens into bytes. Each token is one or more whole bytes ("03", "0x0C",
// "030C00"); separators ':' and ',' inside a token are skipped. False with `error` set.
bool ParseHexBytes(const std::vector<std::string>& tokens, std::vector<uint8_t>* out,
                   std::string* error);

// A name from one table of hci_values.tsv ("command", "event", "le_subevent", "error",
// "company", "version", ...); nullptr when the table does not name the value.
const char* HciValueName(const char* table, uint16_t value);

// Names for sentences: "HCI_Read_BD_ADDR", "Command Complete", "Success"; unknown values
// come back as hex ("opcode 0x0C45", "vendor opcode 0xFC00", "event 0x42", "status 0x99").
std::string CommandName(uint16_t opcode);
std::string EventName(uint8_t code);
std::string StatusName(uint8_t status);
// "Read BD ADDR (0x04|0x0009)", as a monitor names a command.
std::string OpcodeText(uint16_t opcode);

struct DecodedEvent {
  bool valid = false;  // the event is at least as long as its header says
  uint8_t code = 0;
  bool answersCommand = false;  // Command Complete or Command Status
  uint16_t opcode = 0;          // the command it answers, when answersCommand
  uint8_t status = 0;           // its status, when answersCommand
  std::string text;             // one or more lines, no trailing newline
};

// `event`: event code, parameter length, parameters (no type byte). The first line of the
// text is "Name (0xcc) plen N", then one line per parameter.
DecodedEvent DecodeEvent(const uint8_t* event, size_t count);

// `command`: opcode, parameter length, parameters (no type byte). "Name (0xOG|0xOCF) plen
// N", then one line per parameter.
std::string DecodeCommand(const uint8_t* command, size_t count);

// ACL and SCO data (no type byte): "ACL handle 0x0001 flags 0x02 dlen 5", then the data.
std::string DecodeAcl(const uint8_t* packet, size_t count);
std::string DecodeSco(const uint8_t* packet, size_t count);

}  // namespace bcsp_tools

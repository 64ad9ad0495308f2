// Readable text for HCI events and the hex helpers of the command-line program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bcsp_tools {

// "01 03 0C 00"
std::string HexBytes(const uint8_t* bytes, size_t count);
std::string HexBytes(const std::vector<uint8_t>& bytes);

// A BD_ADDR stored least significant byte first, printed most significant first.
std::string FormatBdAddr(const uint8_t* littleEndian6);

// Parses hex tokens into bytes. Each token is one or more whole bytes ("03", "0x0C",
// "030C00"); separators ':' and ',' inside a token are skipped. False with `error` set.
bool ParseHexBytes(const std::vector<std::string>& tokens, std::vector<uint8_t>* out,
                   std::string* error);

struct DecodedEvent {
  bool valid = false;  // the event is at least as long as its header says
  uint8_t code = 0;
  bool answersCommand = false;  // Command Complete or Command Status
  uint16_t opcode = 0;          // the command it answers, when answersCommand
  uint8_t status = 0;           // its status, when answersCommand
  std::string text;             // one or more lines, no trailing newline
};

// `event`: event code, parameter length, parameters (no type byte).
DecodedEvent DecodeEvent(const uint8_t* event, size_t count);

}  // namespace bcsp_tools

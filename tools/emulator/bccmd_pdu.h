// BCCMD, the chip-management protocol of BlueCore-class controllers, as it travels on BCSP
// channel 2: one PDU of little-endian 16-bit words. Shared by the emulated chip and the bcsp
// program, so both ends read and write exactly the same bytes. Pure functions, any thread.
//
// Layout, in words: type, length of the whole PDU in words, sequence number, variable id,
// status, then the variable's value words; a PDU is padded with zero words to at least 9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bcsp_tools::bccmd {

constexpr uint16_t GETREQ = 0x0000;
constexpr uint16_t GETRESP = 0x0001;
constexpr uint16_t SETREQ = 0x0002;

constexpr uint16_t STATUS_OK = 0;
constexpr uint16_t STATUS_NO_SUCH_VARID = 1;
constexpr uint16_t STATUS_TOO_BIG = 2;
constexpr uint16_t STATUS_NO_VALUE = 3;
constexpr uint16_t STATUS_BAD_REQ = 4;
constexpr uint16_t STATUS_NO_ACCESS = 5;
constexpr uint16_t STATUS_READ_ONLY = 6;
constexpr uint16_t STATUS_WRITE_ONLY = 7;
constexpr uint16_t STATUS_ERROR = 8;
constexpr uint16_t STATUS_PERMISSION_DENIED = 9;

constexpr uint16_t VARID_BUILDID = 0x2819;
constexpr uint16_t VARID_CHIPVER = 0x281A;
constexpr uint16_t VARID_CHIPREV = 0x281B;
// Value: the key to start after (0 for the first), store mask, then the next key that holds
// a value (0 past the last).
constexpr uint16_t VARID_PS_NEXT = 0x3005;
constexpr uint16_t VARID_COLD_RESET = 0x4001;
constexpr uint16_t VARID_WARM_RESET = 0x4002;
constexpr uint16_t VARID_PS = 0x7003;  // value: key, length in words, store mask, words

constexpr size_t HEADER_WORDS = 5;
constexpr size_t MIN_WORDS = 9;
constexpr size_t PS_HEADER_WORDS = 3;  // key, length, store mask, ahead of a PS value

// PS store masks.
constexpr uint16_t STORE_DEFAULT = 0x0000;  // search order of the chip (RAM first)
constexpr uint16_t STORE_IMPLEMENTATION = 0x0001;
constexpr uint16_t STORE_FACTORY = 0x0002;
constexpr uint16_t STORE_ROM = 0x0004;  // the chip's default table: read only
constexpr uint16_t STORE_RAM = 0x0008;

constexpr uint16_t PSKEY_BDADDR = 0x0001;
constexpr uint16_t PSKEY_DEVICE_NAME = 0x0108;
constexpr uint16_t PSKEY_UART_BAUDRATE = 0x01BE;

struct Pdu {
  uint16_t type = GETREQ;
  uint16_t seq = 0;
  uint16_t varId = 0;
  uint16_t status = STATUS_OK;
  // Every word after the header that the length field covers (padding included).
  std::vector<uint16_t> value;
};

// The PDU's bytes: header, `value`, then zero words up to MIN_WORDS. The length field is the
// total in words.
std::vector<uint8_t> Encode(const Pdu& pdu);

// Reads a PDU. None, with `error` saying why, for fewer bytes than the header, an odd count,
// a length field below the header or beyond the bytes given. Bytes past the length field
// (a transport's own padding) are ignored.
std::optional<Pdu> Decode(const uint8_t* bytes, size_t count, std::string* error = nullptr);

// "ok", "no such variable", ...; "status 0x1234" for codes outside the table.
std::string StatusName(uint16_t status);
// "buildid", "chipver", ...; "variable 0x1234" for others.
std::string VarIdName(uint16_t varId);

// A PS access value: key, length, store mask, then `words` (the room for the value in a
// GETREQ, the value in a SETREQ and a GETRESP).
std::vector<uint16_t> PsValue(uint16_t key, uint16_t length, uint16_t store,
                              const std::vector<uint16_t>& words);

struct PsAccess {
  uint16_t key = 0;
  uint16_t length = 0;  // as the PDU says; may exceed `words`
  uint16_t store = 0;
  std::vector<uint16_t> words;  // what follows the PS header in the PDU
};
// None when the value is shorter than the PS header.
std::optional<PsAccess> ReadPsAccess(const Pdu& pdu);

// The UART rate key holds round(baud * 0.004096); the chip divides its clock accordingly.
uint16_t BaudToPs(uint32_t baud);
uint32_t PsToBaud(uint16_t value);

}  // namespace bcsp_tools::bccmd

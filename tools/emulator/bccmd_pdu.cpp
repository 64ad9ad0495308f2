/*
 * Converts BCCMD PDUs between the Pdu struct and wire bytes, one 16-bit word at a time. Encode and
 * Decode handle the header and carry the value words without interpreting them; PsValue and
 * ReadPsAccess work one layer up, on the words inside a PS value. Padding is not marked as such,
 * so a short value comes back from Decode with its zero words attached. The functions keep no
 * state between calls.
 */
#include "bccmd_pdu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bcsp_tools::bccmd {

namespace {

void PutWord(std::vector<uint8_t>* out, uint16_t word) {
  out->push_back(static_cast<uint8_t>(word & 0xFF));
  out->push_back(static_cast<uint8_t>(word >> 8));
}

// `index` counts words, not bytes, and nothing is bounds-checked here: the caller must have
// established that byte 2 * index + 1 exists.
uint16_t Word(const uint8_t* bytes, size_t index) {
  return static_cast<uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

std::string Hex16(const char* prefix, uint16_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%s0x%04x", prefix, value);
  return text;
}

}  // namespace

std::vector<uint8_t> Encode(const Pdu& pdu) {
  const size_t words = std::max(MIN_WORDS, HEADER_WORDS + pdu.value.size());
  std::vector<uint8_t> out;
  out.reserve(2 * words);
  PutWord(&out, pdu.type);
  PutWord(&out, static_cast<uint16_t>(words));
  PutWord(&out, pdu.seq);
  PutWord(&out, pdu.varId);
  PutWord(&out, pdu.status);
  for (uint16_t w : pdu.value)
    PutWord(&out, w);
  // Only ever grows the buffer: three value words make 8 words with the header, so one zero word
  // is added and 18 bytes go out.
  out.resize(2 * words, 0);
  return out;
}

std::optional<Pdu> Decode(const uint8_t* bytes, size_t count, std::string* error) {
  auto fail = [error](std::string why) -> std::optional<Pdu> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  // Must come before the first Word call, which reads the length field.
  if (bytes == nullptr || count < 2 * HEADER_WORDS) {
    return fail("short PDU: " + std::to_string(count) + " bytes, a header takes " +
                std::to_string(2 * HEADER_WORDS));
  }
  if (count % 2 != 0) return fail("odd PDU size: " + std::to_string(count) + " bytes");
  const uint16_t length = Word(bytes, 1);
  if (length < HEADER_WORDS) {
    return fail("length field " + std::to_string(length) + " words is shorter than the header");
  }
  // Compared in words: 18 bytes hold 9, so a length of 10 is refused, while 7 is accepted and
  // yields two value words.
  if (length > count / 2) {
    return fail("length field " + std::to_string(length) + " words but only " +
                std::to_string(count / 2) + " received");
  }
  Pdu pdu;
  pdu.type = Word(bytes, 0);
  pdu.seq = Word(bytes, 2);
  pdu.varId = Word(bytes, 3);
  pdu.status = Word(bytes, 4);
  for (size_t i = HEADER_WORDS; i < length; ++i)
    pdu.value.push_back(Word(bytes, i));
  return pdu;
}

std::string StatusName(uint16_t status) {
  // Indexed by status code, so the order must match the STATUS_ constants.
  static const char* const names[] = {"ok",          "no such variable", "too big",   "no value",
                                      "bad request", "no access",        "read only", "write only",
                                      "error",       "permission denied"};
  if (status < sizeof names / sizeof names[0]) return names[status];
  return Hex16("status ", status);
}

std::string VarIdName(uint16_t varId) {
  switch (varId) {
    case VARID_BUILDID:
      return "buildid";
    case VARID_CHIPVER:
      return "chipver";
    case VARID_CHIPREV:
      return "chiprev";
    case VARID_PS_NEXT:
      return "psnext";
    case VARID_COLD_RESET:
      return "coldreset";
    case VARID_WARM_RESET:
      return "warmreset";
    case VARID_PS:
      return "ps";
    default:
      return Hex16("variable ", varId);
  }
}

std::vector<uint16_t> PsValue(uint16_t key, uint16_t length, uint16_t store,
                              const std::vector<uint16_t>& words) {
  std::vector<uint16_t> value{key, length, store};
  value.insert(value.end(), words.begin(), words.end());
  return value;
}

std::optional<PsAccess> ReadPsAccess(const Pdu& pdu) {
  // Keeps the iterator arithmetic below in range; exactly three words give an empty `words`.
  if (pdu.value.size() < PS_HEADER_WORDS) return std::nullopt;
  PsAccess a;
  a.key = pdu.value[0];
  a.length = pdu.value[1];
  a.store = pdu.value[2];
  a.words.assign(pdu.value.begin() + PS_HEADER_WORDS, pdu.value.end());
  return a;
}

// 115200 gives 471.8592, stored as 472. Results too large for a word saturate at 0xFFFF, since
// converting an out-of-range double is undefined.
uint16_t BaudToPs(uint32_t baud) {
  const double v = std::round(static_cast<double>(baud) * 0.004096);
  return v >= 65535.0 ? 0xFFFF : static_cast<uint16_t>(v);
}

// Not an exact inverse, because the key was rounded: 9600 is stored as 39, which reads back as
// 9521. Compare the result with a tolerance, as RateForPsValue does.
uint32_t PsToBaud(uint16_t value) {
  return static_cast<uint32_t>(std::lround(static_cast<double>(value) / 0.004096));
}

}  // namespace bcsp_tools::bccmd

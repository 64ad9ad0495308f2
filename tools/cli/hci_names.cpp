// The name tables (generated from data/hci_values.tsv) and the text helpers of hci_decode.h.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hci_decode.h"

namespace bcsp_tools {

namespace {

struct HciValue {
  const char* table;
  uint16_t value;
  const char* name;
};

// The rows may come in any order, because lookups go through the sorted copy.
const HciValue kValues[] = {
#include "hci_values.inc"
};

// Sorting and searching must share this order: table name by content, then value.
bool Before(const HciValue& a, const HciValue& b) {
  const int order = std::strcmp(a.table, b.table);
  return order < 0 || (order == 0 && a.value < b.value);
}

// Built on the first lookup; initialising a local static is thread-safe. The stable sort keeps
// duplicate rows in their original order, so a lookup finds the first one listed.
const std::vector<HciValue>& SortedValues() {
  static const std::vector<HciValue> sorted = [] {
    std::vector<HciValue> v(std::begin(kValues), std::end(kValues));
    std::stable_sort(v.begin(), v.end(), Before);
    return v;
  }();
  return sorted;
}

std::string Hex(const char* what, unsigned value, int digits) {
  char text[40];
  std::snprintf(text, sizeof text, "%s 0x%0*X", what, digits, value);
  return text;
}

}  // namespace

// lower_bound gives the first row not before the key, which may belong to another value or table,
// hence the checks. The name points into static data, so callers needn't copy or free it.
const char* HciValueName(const char* table, uint16_t value) {
  const std::vector<HciValue>& v = SortedValues();
  const HciValue key{table, value, nullptr};
  auto at = std::lower_bound(v.begin(), v.end(), key, Before);
  if (at == v.end() || std::strcmp(at->table, table) != 0 || at->value != value) return nullptr;
  return at->name;
}

std::string CommandName(uint16_t opcode) {
  if (const char* name = HciValueName("command", opcode)) {
    std::string text = std::string("HCI_") + name;
    std::replace(text.begin(), text.end(), ' ', '_');
    return text;
  }
  // The top six bits are the opcode group, and group 0x3F is the vendor's: 0xFC00 >> 10 is 0x3F.
  if ((opcode >> 10) == 0x3F) return Hex("vendor opcode", opcode, 4);
  return Hex("opcode", opcode, 4);
}

std::string EventName(uint8_t code) {
  if (const char* name = HciValueName("event", code)) return name;
  return Hex("event", code, 2);
}

std::string StatusName(uint8_t status) {
  if (const char* name = HciValueName("error", status)) return name;
  return Hex("status", status, 2);
}

std::string OpcodeText(uint16_t opcode) {
  const char* name = HciValueName("command", opcode);
  if (name == nullptr) name = (opcode >> 10) == 0x3F ? "Vendor" : "Unknown";
  char text[32];
  // Splits the opcode into its 6-bit group and 10-bit command: 0x1009 gives 0x04 and 0x0009.
  std::snprintf(text, sizeof text, " (0x%02x|0x%04x)", opcode >> 10, opcode & 0x3FF);
  return name + std::string(text);
}

// With a count of 0 the pointer isn't touched, which the decoders rely on when they pass nullptr
// for a malformed packet.
std::string HexBytes(const uint8_t* bytes, size_t count) {
  std::string out;
  out.reserve(count * 3);
  char hex[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += hex;
  }
  return out;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  return HexBytes(bytes.data(), bytes.size());
}

std::string HexPreview(const std::vector<uint8_t>& bytes, size_t limit) {
  if (bytes.size() <= limit) return HexBytes(bytes);
  return HexBytes(bytes.data(), limit) + " ... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string FormatBdAddr(const uint8_t* a) {
  // Six pairs and five colons make 17 characters, plus the NUL.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1],
                a[0]);
  return text;
}

}  // namespace bcsp_tools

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

const HciValue kValues[] = {
#include "hci_values.inc"
};

bool Before(const HciValue& a, const HciValue& b) {
  const int order = std::strcmp(a.table, b.table);
  return order < 0 || (order == 0 && a.value < b.value);
}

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

// The length of the well-formed UTF-8 sequence at `p` (its code point in *cp), or 0.
size_t Utf8Sequence(const uint8_t* p, size_t n, uint32_t* cp) {
  size_t length;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2;
    *cp = p[0] & 0x1F;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3;
    *cp = p[0] & 0x0F;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4;
    *cp = p[0] & 0x07;
  } else {
    return 0;
  }
  if (n < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (p[i] & 0x3F);
  }
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (*cp < smallest[length] || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return length;
}

// C1 controls act as escapes on some terminals; bidirectional controls reorder the line.
bool Unsafe(uint32_t cp) {
  return cp <= 0x9F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

}  // namespace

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
  std::snprintf(text, sizeof text, " (0x%02x|0x%04x)", opcode >> 10, opcode & 0x3FF);
  return name + std::string(text);
}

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
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1],
                a[0]);
  return text;
}

std::string EscapeText(const uint8_t* bytes, size_t count) {
  std::string out;
  out.reserve(count);
  char escape[12];
  for (size_t i = 0; i < count;) {
    const uint8_t c = bytes[i];
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else {
      uint32_t cp = 0;
      const size_t length = c >= 0x80 ? Utf8Sequence(bytes + i, count - i, &cp) : 0;
      if (length != 0 && !Unsafe(cp)) {
        out.append(reinterpret_cast<const char*>(bytes + i), length);
      } else if (length != 0) {
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(cp));
        out += escape;
      } else {
        std::snprintf(escape, sizeof escape, "\\x%02X", c);
        out += escape;
      }
      i += length != 0 ? length : 1;
    }
  }
  return out;
}

}  // namespace bcsp_tools

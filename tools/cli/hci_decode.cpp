// Packets into lines: a summary, then the parameters as the layouts of data/hci_fields.tsv
// (generated into hci_fields.inc) describe them.
#include "hci_decode.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hci.h"
#include "psr_file.h"

namespace bcsp_tools {

namespace {

// The same number can stand under several kinds: an opcode is looked up once as "cmd" for its
// parameters and again as "ret" for what the command returns, while "evt" takes an event code and
// "le" a subevent code.
struct HciLayout {
  const char* kind;  // cmd, ret, evt, le
  uint16_t code;
  const char* fields;
};

const HciLayout kLayouts[] = {
#include "hci_fields.inc"
};

constexpr uint8_t EVT_LE_META = 0x3E;

// Reads two bytes without a length check, so the caller proves they exist. Bytes 03 0C give
// 0x0C03.
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Output is cut at 511 characters, which is why hex dumps are appended with + outside the call.
// The separate declaration carries the attribute that lets the compiler check arguments against
// the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// A linear scan in which the first row matching both code and kind wins; nullptr sends Parameters
// to its plain hex line.
const char* FindLayout(const char* kind, uint16_t code) {
  for (const HciLayout& l : kLayouts) {
    if (l.code == code && std::strcmp(l.kind, kind) == 0) return l.fields;
  }
  return nullptr;
}

struct Field {
  std::string type;
  std::string label;
};

// Splits at comma plus space, then at the first space inside each item, so a label may hold spaces
// but not ", ". "u16 Max Latency, x8 Mode" gives {u16, "Max Latency"} and {x8, "Mode"}; an item
// without a space becomes a type with an empty label.
std::vector<Field> ParseLayout(const char* layout) {
  std::vector<Field> fields;
  const std::string text = layout;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(", ", at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const size_t space = item.find(' ');
    fields.push_back(
        {item.substr(0, space), space == std::string::npos ? "" : item.substr(space + 1)});
    at = end + 2;
  }
  return fields;
}

// The digits argument is the zero-padded width: value 8 with 2 digits prints 0x08, followed by the
// name in parentheses if the table has one.
std::string Named(const char* table, unsigned value, int digits) {
  const char* name = HciValueName(table, static_cast<uint16_t>(value));
  std::string text = Format("0x%0*X", digits, value);
  if (name != nullptr) text += std::string(" (") + name + ")";
  return text;
}

// One field's value from `p` (n bytes left): its text and the bytes it takes, or 0 taken
// when the bytes run out.
size_t FieldValue(const std::string& type, const uint8_t* p, size_t n, std::string* value) {
  // Each fixed-size branch tests this before touching p. When it yields 0, the branch is skipped
  // and control falls through the remaining comparisons to the final return 0.
  auto need = [&](size_t k) { return n >= k ? k : 0; };
  // The comma operator stores the text first and then returns the byte count.
  if (type == "u8" && need(1)) return *value = std::to_string(p[0]), 1;
  if (type == "i8" && need(1)) return *value = std::to_string(static_cast<int8_t>(p[0])), 1;
  if (type == "x8" && need(1)) return *value = Format("0x%02X", p[0]), 1;
  if (type == "u16" && need(2)) return *value = std::to_string(Le16(p)), 2;
  if (type == "x16" && need(2)) return *value = Format("0x%04X", Le16(p)), 2;
  // A connection handle is the low 12 bits; the top four are masked off, so 0x2001 prints as
  // 0x0001.
  if (type == "handle" && need(2)) return *value = Format("0x%04X", Le16(p) & 0x0FFF), 2;
  if (type == "x24" && need(3))
    return *value = Format("0x%06X", p[0] | (p[1] << 8) | (p[2] << 16)), 3;
  // The top byte is widened to unsigned before the shift by 24, because a byte of 0x80 or more
  // would otherwise reach the sign bit of int. The whole expression is then unsigned and prints
  // that way.
  if (type == "u32" && need(4)) {
    *value =
        std::to_string(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
    return 4;
  }
  if (type == "bdaddr" && need(6)) return *value = FormatBdAddr(p), 6;
  if (type == "error" && need(1)) return *value = Named("error", p[0], 2), 1;
  if (type == "company" && need(2)) return *value = Named("company", Le16(p), 4), 2;
  if (type == "version" && need(1)) {
    const char* name = HciValueName("version", p[0]);
    *value = Format("0x%02X", p[0]) + (name ? std::string(" (Bluetooth ") + name + ")" : "");
    return 1;
  }
  // The text after "v:" is the name of the value table to search, so a layout can use a new
  // one-byte table without a new branch here.
  if (type.compare(0, 2, "v:") == 0 && need(1)) {
    *value = Named(type.c_str() + 2, p[0], 2);
    return 1;
  }
  // Text ends at the first NUL, or at n if there is none, yet the field takes all n bytes so the
  // padding is not reported as left over.
  if (type == "name") {
    const size_t length = strnlen(reinterpret_cast<const char*>(p), n);
    *value = "\"" + EscapeText(std::string(reinterpret_cast<const char*>(p), length), 248) + "\"";
    return n == 0 ? 0 : n;
  }
  // A length byte followed by that many bytes: 02 AA BB prints "AA BB" and takes 3. need(1) comes
  // first so that n - 1 cannot wrap. A zero length still takes 1 byte, which keeps it distinct
  // from running short.
  if (type == "data" && need(1) && n - 1 >= p[0]) {
    *value = p[0] == 0 ? "(none)" : HexBytes(p + 1, p[0]);
    return 1u + p[0];
  }
  // Trailing zeros are dropped from the text but still consumed: 01 02 00 00 prints "01 02" and
  // takes 4.
  if (type == "rest") {
    size_t used = n;
    while (used > 0 && p[used - 1] == 0)
      --used;
    *value = used == 0 ? "(none)" : HexBytes(p, used);
    return n == 0 ? 0 : n;
  }
  // Counts the set bits in all the remaining bytes, so FF 01 prints 9.
  if (type == "bitcount") {
    unsigned bits = 0;
    for (size_t i = 0; i < n; ++i)
      bits += static_cast<unsigned>(__builtin_popcount(p[i]));
    *value = std::to_string(bits);
    return n == 0 ? 0 : n;
  }
  // The size is part of the type, as in "bytes16". A missing or zero size parses as 0 and ends in
  // the return below.
  if (type.compare(0, 5, "bytes") == 0) {
    const size_t k = std::strtoul(type.c_str() + 5, nullptr, 10);
    if (k > 0 && need(k)) return *value = HexBytes(p, k), k;
  }
  // An unrecognised type also ends here and Fields then prints it as short, so a type added to the
  // layouts needs its own branch above.
  return 0;
}

// Lines for `p` as `layout` describes it, each after a newline.
std::string Fields(const char* layout, const uint8_t* p, size_t n) {
  const std::vector<Field> fields = ParseLayout(layout);
  std::string text;
  size_t at = 0;
  // One field's line; false (with a "(short)" line) when the bytes ran out.
  auto take = [&](const Field& f, const char* indent) {
    std::string value;
    // A return of 0 is the signal for running out, so a branch in FieldValue that succeeds must
    // report at least one byte.
    const size_t used = FieldValue(f.type, p + at, n - at, &value);
    if (used == 0) {
      text +=
          "\n" + (indent + f.label) + " (short)" + (at < n ? ": " + HexBytes(p + at, n - at) : "");
      // The rest has just been dumped in hex, so the cursor moves to the end.
      at = n;
      return false;
    }
    text += "\n" + (indent + f.label) + " " + value;
    at += used;
    return true;
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].type != "repeat") {
      if (!take(fields[i], "")) return text;
      continue;
    }
    // With no byte left for the count, take is called for its side effect: it appends the
    // "(short)" line to text, which is then returned.
    if (at >= n) return take(Field{"x8", fields[i].label}, ""), text;
    const unsigned count = p[at++];
    text += "\n" + fields[i].label + " " + std::to_string(count);
    // The fields after "repeat" form one record, read count times in sequence. With "repeat N,
    // handle H, u16 C", the bytes 02 01 00 05 00 02 00 07 00 print N 2, then H 0x0001, C 5, H
    // 0x0002, C 7.
    for (unsigned k = 0; k < count; ++k) {
      for (size_t j = i + 1; j < fields.size(); ++j) {
        // The first missing field ends everything, so a count larger than the data holds adds a
        // single short line.
        if (!take(fields[j], "  ")) return text;
      }
    }
    // The inner loop has already used every later field, so a layout can hold one repeat group and
    // it must come last.
    break;
  }
  if (at < n) text += "\nmore " + HexBytes(p + at, n - at);
  return text;
}

// The layout's lines, or the bytes in hex when there is no layout for them.
std::string Parameters(const char* kind, uint16_t code, const char* what, const uint8_t* p,
                       size_t n) {
  // The label in what is used just for the hex fallback. Without parameters the fallback adds
  // nothing, whereas a layout with fields reports its first one as short.
  if (const char* layout = FindLayout(kind, code)) return Fields(layout, p, n);
  return n == 0 ? std::string() : "\n" + std::string(what) + " " + HexBytes(p, n);
}

std::string EventHead(uint8_t code, size_t plen) {
  const char* name = HciValueName("event", code);
  return Format("%s (0x%02x) plen %u", name ? name : "Unknown", code, static_cast<unsigned>(plen));
}

std::string DataPacket(const char* kind, const uint8_t* packet, size_t count, size_t header) {
  if (packet == nullptr || count < header) {
    return Format("malformed %s packet ", kind) + HexBytes(packet, packet ? count : 0);
  }
  const uint16_t handle = Le16(packet);
  // The header size tells the two formats apart: 4 means a 16-bit length as in ACL, 3 a single
  // length byte as in SCO.
  const size_t dlen = header == 4 ? Le16(packet + 2) : packet[2];
  // The first 16 bits pack both values: 0x2001 is handle 0x0001 with flags 0x2.
  std::string text = Format("%s handle 0x%04X flags 0x%X dlen %u", kind, handle & 0x0FFF,
                            handle >> 12, static_cast<unsigned>(dlen));
  const size_t have = count - header;
  if (have < dlen) text += Format(" (short: %u bytes)", static_cast<unsigned>(have));
  const size_t shown = have < 16 ? have : 16;
  if (shown > 0)
    text += "\ndata " + HexBytes(packet + header, shown) + (have > shown ? " ..." : "");
  return text;
}

}  // namespace

// Each token must be complete in itself, since digits don't carry over to the next one. On
// failure, out keeps the bytes of the tokens before the bad one.
bool ParseHexBytes(const std::vector<std::string>& tokens, std::vector<uint8_t>* out,
                   std::string* error) {
  out->clear();
  for (const std::string& token : tokens) {
    std::string digits;
    size_t start =
        token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X') ? 2 : 0;
    for (size_t i = start; i < token.size(); ++i) {
      char c = token[i];
      if (c == ':' || c == ',') continue;
      // The cast matters because isxdigit is undefined for a negative char.
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        if (error != nullptr) *error = "not a hex byte: \"" + token + "\"";
        return false;
      }
      digits += c;
    }
    // A token made up of separators alone has no digits and is refused here too.
    if (digits.empty() || digits.size() % 2 != 0) {
      if (error != nullptr) *error = "odd number of hex digits in \"" + token + "\"";
      return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
  }
  return true;
}

std::string DecodeCommand(const uint8_t* command, size_t count) {
  if (command == nullptr || count < 3) {
    return "malformed command " + HexBytes(command, command ? count : 0);
  }
  const uint16_t opcode = Le16(command);
  const size_t plen = command[2];
  std::string text = OpcodeText(opcode) + Format(" plen %u", static_cast<unsigned>(plen));
  const size_t have = count - 3;
  // A command cut short is dumped raw, so the layout sees just complete parameter blocks.
  if (have < plen) return text + " (short)" + (have ? ": " + HexBytes(command + 3, have) : "");
  text += Parameters("cmd", opcode, "parameters", command + 3, plen);
  if (have > plen) text += "\nbeyond plen " + HexBytes(command + 3 + plen, have - plen);
  return text;
}

DecodedEvent DecodeEvent(const uint8_t* event, size_t count) {
  DecodedEvent d;
  // count < 2 is tested first so that count - 2 cannot wrap. Bytes beyond the announced length are
  // accepted and ignored.
  if (event == nullptr || count < 2 || count - 2 < event[1]) {
    d.text = "malformed event " + HexBytes(event, event == nullptr ? 0 : count);
    return d;
  }
  d.valid = true;
  d.code = event[0];
  const uint8_t* p = event + 2;
  const size_t n = event[1];
  d.text = EventHead(d.code, n);
  switch (d.code) {
    case EVT_COMMAND_COMPLETE:
      if (n >= 3) {
        d.answersCommand = true;
        d.opcode = Le16(p + 1);
        d.text += ": " + OpcodeText(d.opcode) + Format(" ncmd %u", p[0]);
        // The status field keeps its default 0 here, so a caller sees the same value as for
        // success.
        if (n == 3) return d;  // no status: a command without return parameters
        d.status = p[3];
        d.text += Format(", status 0x%02X (%s)", d.status, StatusName(d.status).c_str());
        // Return parameters are decoded after success alone; on an error status the text ends with
        // the status. The "ret" layouts therefore start after the status byte, at p + 4.
        if (d.status == STATUS_SUCCESS) {
          d.text += Parameters("ret", d.opcode, "return parameters", p + 4, n - 4);
        }
        return d;
      }
      break;
    case EVT_COMMAND_STATUS:
      // The order differs from Command Complete: status, then ncmd, then the opcode.
      if (n >= 4) {
        d.answersCommand = true;
        d.status = p[0];
        d.opcode = Le16(p + 2);
        d.text +=
            ": " + OpcodeText(d.opcode) +
            Format(" ncmd %u, status 0x%02X (%s)", p[1], d.status, StatusName(d.status).c_str());
        return d;
      }
      break;
    case EVT_LE_META:
      // The first parameter byte is the subevent code, which selects the "le" layout for the bytes
      // after it.
      if (n >= 1) {
        const char* name = HciValueName("le_subevent", p[0]);
        d.text += Format(": %s (0x%02x)", name ? name : "Unknown", p[0]) +
                  Parameters("le", p[0], "parameters", p + 1, n - 1);
        return d;
      }
      break;
    case EVT_VENDOR:
      // The 15 bytes compared are the 14 characters plus the terminating NUL, so the event must
      // carry the NUL as well.
      if (n >= 15 && std::memcmp(p, "Link Lost:QEL!", 15) == 0) {
        d.text += ": \"Link Lost:QEL!\" (the transport lost the link)";
      } else if (n >= 1 && p[0] == 0xC2) {
        d.text += ": channel 2 payload " + HexBytes(p + 1, n - 1);
      } else if (n > 0) {
        d.text += ": " + HexBytes(p, n);
      }
      return d;
    default:
      d.text += Parameters("evt", d.code, "parameters", p, n);
      return d;
  }
  // Reached by the breaks above, when an event is as long as its header says but too short for its
  // kind; valid stays true.
  d.text += " (short)" + (n ? ": " + HexBytes(p, n) : std::string());
  return d;
}

std::string DecodeAcl(const uint8_t* packet, size_t count) {
  return DataPacket("ACL", packet, count, 4);
}

std::string DecodeSco(const uint8_t* packet, size_t count) {
  return DataPacket("SCO", packet, count, 3);
}

}  // namespace bcsp_tools

/*
 * Turns raw HCI bytes into readable text, and hex text back into bytes. DecodeEvent checks an
 * event against its own length byte, then picks a layout by event code; for a Command Complete it
 * hands what follows the status to ReturnParameters, which picks again by opcode. Both fall back
 * to a hex dump when the parameters are too short for the layout they expect. Nothing is kept
 * between calls.
 */
#include "hci_decode.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hci.h"

namespace bcsp_tools {

namespace {

// HCI sends 16-bit values low byte first: 03 0C gives 0x0C03. The caller must have checked that
// two bytes are there.
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // vsnprintf cuts the text at 511 characters and still terminates it. A dump of 255 bytes takes
  // 764 characters, so dumps are appended outside Format.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

const char* CoreVersionName(uint8_t version) {
  // Indexed by the version byte, so the order matters and new names go at the end: 6 gives "4.0",
  // 13 gives "5.4", 14 and above give "unknown".
  static const char* const kNames[] = {"1.0b", "1.1", "1.2", "2.0+EDR", "2.1+EDR", "3.0+HS", "4.0",
                                       "4.1",  "4.2", "5.0", "5.1",     "5.2",     "5.3",    "5.4"};
  return version < sizeof kNames / sizeof kNames[0] ? kNames[version] : "unknown";
}

const char* ManufacturerName(uint16_t id) {
  switch (id) {
    case 0x0000:
      return "Ericsson";
    case 0x0002:
      return "Intel";
    case 0x000A:
      return "Cambridge Silicon Radio";
    case 0x000D:
      return "Texas Instruments";
    case 0x000F:
      return "Broadcom";
    case 0x001D:
      return "Qualcomm";
    default:
      return "unknown";
  }
}

// Lines for the return parameters of a Command Complete (after the status byte).
std::string ReturnParameters(uint16_t opcode, const uint8_t* r, size_t n) {
  // A case whose length check fails breaks out to the "(short)" dump at the end, so its bytes
  // still show.
  switch (opcode) {
    case OP_READ_BD_ADDR:
      if (n >= 6) return "BD_ADDR " + FormatBdAddr(r);
      break;
    case OP_READ_LOCAL_VERSION:
      if (n >= 8) {
        // Not printed in packet order: the manufacturer sits at bytes 4-5, ahead of the LMP
        // subversion at 6-7.
        return Format(
            "HCI version 0x%02X (Bluetooth %s), HCI revision 0x%04X\n"
            "LMP version 0x%02X (Bluetooth %s), LMP subversion 0x%04X\n"
            "manufacturer 0x%04X (%s)",
            r[0], CoreVersionName(r[0]), Le16(r + 1), r[3], CoreVersionName(r[3]), Le16(r + 6),
            Le16(r + 4), ManufacturerName(Le16(r + 4)));
      }
      break;
    case OP_READ_BUFFER_SIZE:
      if (n >= 7) {
        // The packet holds both sizes before both counts: ACL size at 0-1, SCO size in byte 2
        // alone, ACL count at 3-4, SCO count at 5-6.
        return Format("ACL: %u packets of %u bytes; SCO: %u packets of %u bytes", Le16(r + 3),
                      Le16(r), Le16(r + 5), r[2]);
      }
      break;
    case OP_READ_LOCAL_NAME: {
      // A name that fills the whole field has no terminating null, so the search is bounded by n.
      size_t len = strnlen(reinterpret_cast<const char*>(r), n);
      return "local name \"" + std::string(reinterpret_cast<const char*>(r), len) + "\"";
    }
    case OP_READ_SCAN_ENABLE:
      if (n >= 1) return Format("scan enable 0x%02X", r[0]);
      break;
    case OP_READ_LOCAL_FEATURES:
      if (n >= 8) return "LMP features " + HexBytes(r, 8);
      break;
    case OP_READ_LOCAL_COMMANDS: {
      unsigned bits = 0;
      // Each set bit stands for one command: bytes 03 80 count as 3.
      for (size_t i = 0; i < n; ++i)
        bits += static_cast<unsigned>(__builtin_popcount(r[i]));
      return Format("%u commands supported", bits);
    }
    default:
      if (n == 0) return std::string();
      return "return parameters " + HexBytes(r, n);
  }
  return "return parameters (short) " + HexBytes(r, n);
}

}  // namespace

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

std::string FormatBdAddr(const uint8_t* a) {
  return Format("%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
}

bool ParseHexBytes(const std::vector<std::string>& tokens, std::vector<uint8_t>* out,
                   std::string* error) {
  out->clear();
  for (const std::string& token : tokens) {
    std::string digits;
    // The prefix is skipped only when something follows it; a bare "0x" fails below on its x.
    size_t start =
        token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X') ? 2 : 0;
    for (size_t i = start; i < token.size(); ++i) {
      char c = token[i];
      if (c == ':' || c == ',') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        if (error != nullptr) *error = "not a hex byte: \"" + token + "\"";
        return false;
      }
      digits += c;
    }
    // A token of separators alone, such as ":", has no digits and is refused here as well. Bytes
    // from earlier tokens stay in `out` after a failure.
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

DecodedEvent DecodeEvent(const uint8_t* event, size_t count) {
  DecodedEvent d;
  // Testing count < 2 first keeps count - 2 from wrapping round. Bytes beyond the declared length
  // are accepted but not decoded.
  if (event == nullptr || count < 2 || count - 2 < event[1]) {
    d.text = "malformed event " + HexBytes(event, event == nullptr ? 0 : count);
    return d;
  }
  d.valid = true;
  d.code = event[0];
  const uint8_t* p = event + 2;
  const size_t n = event[1];
  switch (d.code) {
    case EVT_COMMAND_COMPLETE:
      // Credits are in p[0], the opcode in p[1] and p[2], the status in p[3]. For 0E 04 01 03 0C
      // 00, n is 4, the opcode 0x0C03 and the status 0, with nothing left for ReturnParameters.
      if (n >= 4) {
        d.answersCommand = true;
        d.opcode = Le16(p + 1);
        d.status = p[3];
        d.text = Format("Command Complete: %s, status 0x%02X (%s)", CommandName(d.opcode).c_str(),
                        d.status, StatusName(d.status).c_str());
        std::string more = ReturnParameters(d.opcode, p + 4, n - 4);
        if (d.status == STATUS_SUCCESS && !more.empty()) d.text += "\n" + more;
        return d;
      }
      if (n >= 3) {  // no status: a command without return parameters (none in HCI proper)
        d.answersCommand = true;
        d.opcode = Le16(p + 1);
        d.text = "Command Complete: " + CommandName(d.opcode);
        return d;
      }
      break;
    case EVT_COMMAND_STATUS:
      // The order differs from Command Complete: status, credits, then opcode.
      if (n >= 4) {
        d.answersCommand = true;
        d.status = p[0];
        d.opcode = Le16(p + 2);
        d.text =
            Format("Command Status: %s, status 0x%02X (%s), %u command credit(s)",
                   CommandName(d.opcode).c_str(), d.status, StatusName(d.status).c_str(), p[1]);
        return d;
      }
      break;
    case EVT_VENDOR:
      // The string has 14 characters; comparing 15 means the event must carry the terminating null
      // too.
      if (n >= 15 && std::memcmp(p, "Link Lost:QEL!", 15) == 0) {
        d.text = "Vendor Specific: \"Link Lost:QEL!\" (the transport lost the link)";
        return d;
      }
      if (n >= 1 && p[0] == 0xC2) {
        d.text = "Vendor Specific: channel 2 payload " + HexBytes(p + 1, n - 1);
        return d;
      }
      d.text = "Vendor Specific: " + HexBytes(p, n);
      return d;
    default:
      d.text = EventName(d.code) + (n ? ": " + HexBytes(p, n) : std::string());
      return d;
  }
  // Only a Command Complete or Command Status too short for its layout gets here. The event stays
  // valid, but answersCommand is false, so opcode and status carry no meaning.
  d.text = EventName(d.code) + " (short): " + HexBytes(p, n);
  return d;
}

}  // namespace bcsp_tools

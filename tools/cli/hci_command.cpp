// bcsp hci: HCI commands to a real controller through libbcsp.
#include <cstdio>
#include <map>

#include "bcsp/bcsp.h"
#include "commands.h"
#include "hci.h"
#include "hci_decode.h"

namespace bcsp_tools {

namespace {

const std::map<std::string, uint16_t>& NamedCommands() {
  static const std::map<std::string, uint16_t> commands{
      {"reset", OP_RESET},
      {"read-bd-addr", OP_READ_BD_ADDR},
      {"read-local-version", OP_READ_LOCAL_VERSION},
      {"read-buffer-size", OP_READ_BUFFER_SIZE},
  };
  return commands;
}

// The command words as host packets: named commands, or "raw" followed by hex bytes
// (opcode low, opcode high, parameter length, parameters) up to the next command word.
bool BuildCommands(const std::vector<std::string>& words, std::vector<std::vector<uint8_t>>* out,
                   std::string* error) {
  for (size_t i = 0; i < words.size();) {
    const std::string& word = words[i];
    auto named = NamedCommands().find(word);
    if (named != NamedCommands().end()) {
      out->push_back(HciCommand(named->second));
      ++i;
      continue;
    }
    if (word != "raw") {
      *error = "unknown command \"" + word +
               "\" (reset, read-bd-addr, read-local-version, "
               "read-buffer-size, raw HEX...)";
      return false;
    }
    std::vector<std::string> hex;
    for (++i; i < words.size() && words[i] != "raw" && NamedCommands().count(words[i]) == 0; ++i) {
      hex.push_back(words[i]);
    }
    std::vector<uint8_t> bytes;
    if (!ParseHexBytes(hex, &bytes, error)) return false;
    if (bytes.size() < 3) {
      *error = "raw needs at least opcode (2 bytes) and parameter length (1 byte)";
      return false;
    }
    if (bytes[2] != bytes.size() - 3) {
      *error = "raw: parameter length " + std::to_string(bytes[2]) + " but " +
               std::to_string(bytes.size() - 3) + " parameter bytes given";
      return false;
    }
    bytes.insert(bytes.begin(), HCI_TYPE_COMMAND);
    out->push_back(std::move(bytes));
  }
  return true;
}

bool LineSettings(const HciOptions& o, CommSettings* s, std::string* error) {
  static const std::map<std::string, uint8_t> parity{
      {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
  static const std::map<std::string, uint8_t> stop{{"1", 0}, {"1.5", 1}, {"2", 2}};
  auto p = parity.find(o.parity);
  auto st = stop.find(o.stopBits);
  if (p == parity.end()) {
    *error = "unknown parity \"" + o.parity + "\"";
    return false;
  }
  if (st == stop.end()) {
    *error = "unknown stop bits \"" + o.stopBits + "\"";
    return false;
  }
  *s = CommSettings{o.baud, 8, p->second, st->second, 0};
  return true;
}

}  // namespace

int RunHci(const HciOptions& options) {
  std::string error;
  std::vector<std::vector<uint8_t>> commands;
  if (!BuildCommands(options.commands, &commands, &error)) return Fail("hci", error);
  CommSettings settings;
  if (!LineSettings(options, &settings, &error)) return Fail("hci", error);

  HostSession& host = HostSession::Get();
  if (!options.btsnoop.empty() && !host.StartCapture(options.btsnoop, &error)) {
    return Fail("hci", error);
  }
  if (SetDefaultCommSettings(&settings) == nullptr) return Fail("hci", "out of memory");
  host.Install();
  auto openAt = SteadyClock::now();
  if (host.Open(options.port) == 0) {
    host.StopCapture();
    return Fail("hci", "cannot open " + options.port + " or the BCSP link did not come up");
  }
  std::printf("link up on %s after %.1f ms\n", options.port.c_str(),
              Ms(openAt, SteadyClock::now()));

  int failures = 0;
  const std::chrono::milliseconds timeout(options.timeoutMs);
  for (const std::vector<uint8_t>& command : commands) {
    const uint16_t opcode = static_cast<uint16_t>(command[1] | (command[2] << 8));
    std::printf("> %s: %s\n", CommandName(opcode).c_str(), HexBytes(command).c_str());
    if (opcode == OP_RESET && command.size() == 4) {
      std::printf("  (HCI_Reset is answered locally by libbcsp; the controller is not reset)\n");
    }
    auto sentAt = SteadyClock::now();
    int32_t sent = 0;
    auto answer = Transact(command, timeout, &sent);
    if (sent == 0) {
      std::printf("  not sent: the link is down\n");
      ++failures;
      continue;
    }
    if (!answer) {
      std::printf("  no answer within %u ms\n", options.timeoutMs);
      ++failures;
      continue;
    }
    DecodedEvent d = DecodeEvent(answer->bytes.data() + 1, answer->bytes.size() - 1);
    std::printf("< %.3f ms: %s\n", Ms(sentAt, answer->time), HexBytes(answer->bytes).c_str());
    std::string text = d.text;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 3) {
      text.replace(at, 1, "\n  ");
    }
    std::printf("  %s\n", text.c_str());
    if (d.status != STATUS_SUCCESS) ++failures;
  }
  // Whatever else the controller said meanwhile (link notices, unsolicited events).
  while (auto other = host.WaitPacket([](const ReceivedPacket&) { return true; },
                                      std::chrono::milliseconds(0))) {
    if (other->bytes.empty()) continue;
    std::string text = other->bytes[0] == HCI_TYPE_EVENT
                           ? DecodeEvent(other->bytes.data() + 1, other->bytes.size() - 1).text
                           : "packet";
    std::printf("< unsolicited: %s\n  %s\n", HexBytes(other->bytes).c_str(), text.c_str());
  }
  host.Close();
  if (!host.StopCapture() && !options.btsnoop.empty()) {
    return Fail("hci", "writing the capture " + options.btsnoop + " failed");
  }
  if (failures != 0) {
    return Fail("hci", std::to_string(failures) + " of " + std::to_string(commands.size()) +
                           " command(s) failed or went unanswered");
  }
  return 0;
}

}  // namespace bcsp_tools

// bcsp hci: HCI commands to a real controller through libbcsp. Output marks direction as
// btmon does: '<' host to controller, '>' controller to host.
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "bcsp/bcsp.h"
#include "commands.h"
#include "hci.h"
#include "hci_decode.h"
#include "trace.h"

namespace bcsp_tools {

namespace {

struct HciOptions {
  std::string port;
  uint32_t baud = 115200;
  std::string parity = "none";
  std::string stopBits = "1";
  std::string btsnoop;
  uint32_t timeoutMs = 2000;
  double listenSeconds = 0;
  bool trace = false;
  std::vector<std::string> commands;
};

const std::map<std::string, uint16_t>& NamedCommands() {
  static const std::map<std::string, uint16_t> commands{
      {"reset", OP_RESET},
      {"read-bd-addr", OP_READ_BD_ADDR},
      {"read-local-version", OP_READ_LOCAL_VERSION},
      {"read-buffer-size", OP_READ_BUFFER_SIZE},
  };
  return commands;
}

bool IsCommandWord(const std::string& word) {
  return word == "raw" || word == "cmd" || NamedCommands().count(word) != 0;
}

// A command's parameter bytes agree with its length byte: opcode (2), length (1), params.
bool Consistent(const std::vector<uint8_t>& bytes, size_t from) {
  return bytes.size() >= from + 3 && bytes[from + 2] == bytes.size() - from - 3;
}

// "raw" bytes as a host packet. With or without the H4 type byte 01 in front; when both
// readings fit (01 xx 01 yy, rare) the H4 one is taken, as the library's own callers write it.
bool RawCommand(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* packet,
                std::string* error) {
  if (!bytes.empty() && bytes[0] == HCI_TYPE_COMMAND && Consistent(bytes, 1)) {
    *packet = bytes;
    return true;
  }
  if (Consistent(bytes, 0)) {
    packet->assign(1, HCI_TYPE_COMMAND);
    packet->insert(packet->end(), bytes.begin(), bytes.end());
    return true;
  }
  if (bytes.size() < 3) {
    *error = "raw needs [01] OPCODE-LOW OPCODE-HIGH LENGTH [PARAMS...]";
  } else {
    *error = "raw: parameter length " + std::to_string(bytes[2]) + " but " +
             std::to_string(bytes.size() - 3) + " parameter byte(s) given";
  }
  return false;
}

// One hex number of at most `max`, with or without 0x ("0x03", "3", "0C").
bool ParseHexNumber(const std::string& text, unsigned max, unsigned* value) {
  size_t start = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  if (start == text.size() || text.size() - start > 4) return false;
  unsigned v = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                           ? c - '0'
                                           : (std::tolower(c) - 'a' + 10));
  }
  if (v > max) return false;
  *value = v;
  return true;
}

// The command words as host packets: named commands, "raw HEX..." and "cmd OGF OCF
// [PARAMS...]" (BlueZ's order), each up to the next command word.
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
    if (word != "raw" && word != "cmd") {
      *error = "unknown command \"" + word +
               "\" (reset, read-bd-addr, read-local-version, read-buffer-size, raw HEX..., cmd "
               "OGF OCF [PARAMS...])";
      return false;
    }
    std::vector<std::string> args;
    for (++i; i < words.size() && !IsCommandWord(words[i]); ++i)
      args.push_back(words[i]);
    if (word == "cmd") {
      unsigned ogf = 0;
      unsigned ocf = 0;
      if (args.size() < 2) {
        *error = "cmd needs OGF OCF [PARAMS...]";
        return false;
      }
      if (!ParseHexNumber(args[0], 0x3F, &ogf)) {
        *error = "cmd: OGF must be hex 0x00 to 0x3F, not \"" + args[0] + "\"";
        return false;
      }
      if (!ParseHexNumber(args[1], 0x3FF, &ocf)) {
        *error = "cmd: OCF must be hex 0x000 to 0x3FF, not \"" + args[1] + "\"";
        return false;
      }
      std::vector<uint8_t> params;
      if (!ParseHexBytes({args.begin() + 2, args.end()}, &params, error)) {
        *error = "cmd: " + *error;
        return false;
      }
      if (params.size() > 255) {
        *error = "cmd: at most 255 parameter bytes";
        return false;
      }
      out->push_back(HciCommand(static_cast<uint16_t>((ogf << 10) | ocf), params));
      continue;
    }
    std::vector<uint8_t> bytes;
    if (!ParseHexBytes(args, &bytes, error)) {
      *error = "raw: " + *error;
      return false;
    }
    std::vector<uint8_t> packet;
    if (!RawCommand(bytes, &packet, error)) return false;
    out->push_back(std::move(packet));
  }
  return true;
}

CommSettings LineSettings(const HciOptions& o) {
  static const std::map<std::string, uint8_t> parity{
      {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
  static const std::map<std::string, uint8_t> stop{{"1", 0}, {"1.5", 1}, {"2", 2}};
  // Both were checked against these lists when the options were parsed.
  return CommSettings{o.baud, 8, parity.at(o.parity), stop.at(o.stopBits), 0};
}

std::string Indented(std::string text) {
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 3)
    text.replace(at, 1, "\n  ");
  return text;
}

void PrintUnsolicited(const ReceivedPacket& p, SteadyClock::time_point since) {
  if (p.bytes.empty()) return;
  std::string text;
  switch (p.bytes[0]) {
    case HCI_TYPE_EVENT:
      text = DecodeEvent(p.bytes.data() + 1, p.bytes.size() - 1).text;
      break;
    case HCI_TYPE_ACL:
      text = DecodeAcl(p.bytes.data() + 1, p.bytes.size() - 1);
      break;
    default:
      text = "packet of type " + std::to_string(p.bytes[0]);
  }
  std::printf("> %.3f ms: %s\n  %s\n", Ms(since, p.time), HexPreview(p.bytes).c_str(),
              Indented(text).c_str());
}

int RunHci(const HciOptions& options) {
  std::string error;
  std::vector<std::vector<uint8_t>> commands;
  if (!BuildCommands(options.commands, &commands, &error)) return UsageError("hci", error);
  if (std::string reason = CheckDevice(options.port); !reason.empty()) return Fail("hci", reason);
  WarnAboutRegistry("hci");

  HostSession& host = HostSession::Get();
  if (!options.btsnoop.empty() && !host.StartCapture(options.btsnoop, &error)) {
    return Fail("hci", error);
  }
  const CommSettings settings = LineSettings(options);
  if (SetDefaultCommSettings(&settings) == nullptr) return Fail("hci", "out of memory");
  host.Install();
  if (options.trace) StartLineTrace();
  const auto openAt = SteadyClock::now();
  if (host.Open(options.port) == 0) {
    if (options.trace) StopLineTrace();
    host.StopCapture();
    return Fail("hci", OpenFailure(options.port, options.baud, Ms(openAt, SteadyClock::now())));
  }
  std::printf("link up on %s after %.1f ms\n", options.port.c_str(),
              Ms(openAt, SteadyClock::now()));

  int failures = 0;
  const std::chrono::milliseconds timeout(options.timeoutMs);
  for (const std::vector<uint8_t>& command : commands) {
    const uint16_t opcode = static_cast<uint16_t>(command[1] | (command[2] << 8));
    std::printf("< %s\n  %s\n", HexPreview(command).c_str(),
                Indented(DecodeCommand(command.data() + 1, command.size() - 1)).c_str());
    if (opcode == OP_RESET && command.size() == 4) {
      std::printf("  (HCI_Reset is answered locally by libbcsp; the controller is not reset)\n");
    }
    const auto sentAt = SteadyClock::now();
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
    std::printf("> %.3f ms: %s\n", Ms(sentAt, answer->time), HexPreview(answer->bytes).c_str());
    std::printf("  %s\n", Indented(d.text).c_str());
    if (d.status != STATUS_SUCCESS) ++failures;
  }
  // Whatever else the controller said (link notices, unsolicited events, ACL data), for
  // --listen SECONDS as it comes.
  const auto listenFrom = SteadyClock::now();
  const auto listenUntil = listenFrom + std::chrono::duration_cast<SteadyClock::duration>(
                                            std::chrono::duration<double>(options.listenSeconds));
  if (options.listenSeconds > 0) std::printf("listening for %g s\n", options.listenSeconds);
  for (;;) {
    const auto now = SteadyClock::now();
    const auto left = now < listenUntil
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(listenUntil - now)
                          : std::chrono::milliseconds(0);
    auto other = host.WaitPacket([](const ReceivedPacket&) { return true; }, left);
    if (!other) break;
    PrintUnsolicited(*other, listenFrom);
  }
  host.Close();
  if (options.trace) StopLineTrace();
  if (!host.StopCapture() && !options.btsnoop.empty()) {
    return Fail("hci", "writing the capture " + options.btsnoop + " failed");
  }
  if (failures != 0) {
    return Fail("hci", std::to_string(failures) + " of " + std::to_string(commands.size()) +
                           " command(s) failed or went unanswered");
  }
  return 0;
}

}  // namespace

void AddHciCommand(CLI::App& app, CommandTable& table) {
  auto options = std::make_shared<HciOptions>();
  CLI::App* command =
      table.Add(app, "hci", "Send HCI commands to a controller on a serial port through libbcsp",
                [options] { return RunHci(*options); });
  command->add_option("--port", options->port, "Serial device")->type_name("DEVICE")->required();
  AddBaudOption(command, &options->baud, "Line rate");
  command->add_option("--parity", options->parity, "Parity")
      ->type_name("PARITY")
      ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}))
      ->capture_default_str();
  command->add_option("--stop-bits", options->stopBits, "Stop bits")
      ->type_name("BITS")
      ->check(CLI::IsMember({"1", "1.5", "2"}))
      ->capture_default_str();
  command->add_option("--btsnoop", options->btsnoop, "Write a btsnoop capture of every host packet")
      ->type_name("FILE");
  command->add_option("--timeout-ms", options->timeoutMs, "Time to wait for each answer")
      ->type_name("MS")
      ->check(InRange(1, 600'000))
      ->capture_default_str();
  command
      ->add_option("--listen", options->listenSeconds,
                   "After the commands, print unsolicited events and ACL data for SECONDS")
      ->type_name("SECONDS")
      ->check(InRange(0, 86'400))
      ->capture_default_str();
  command->add_flag("--trace", options->trace, "Print every BCSP frame on the line");
  command
      ->add_option("COMMAND", options->commands,
                   "reset, read-bd-addr, read-local-version, read-buffer-size, raw [01] "
                   "OPCODE-LOW OPCODE-HIGH LENGTH [PARAMS...], or cmd OGF OCF [PARAMS...] (hex)")
      ->required();
}

}  // namespace bcsp_tools

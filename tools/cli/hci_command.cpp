// bcsp hci: HCI commands to a real controller through libbcsp. Output marks direction as
// btmon does: '<' host to controller, '>' controller to host.
#include <signal.h>

#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "bccmd_pdu.h"
#include "bcsp/bcsp.h"
#include "commands.h"
#include "hci.h"
#include "hci_decode.h"
#include "trace.h"

namespace bcsp_tools {

namespace {

struct HciOptions {
  std::string port;
  SerialOptions line;
  std::string btsnoop;
  uint32_t timeoutMs = 2000;
  double listenSeconds = 0;
  bool trace = false;
  std::vector<std::string> commands;
};

// One table serves both the lookup in BuildCommands and the boundary test in IsCommandWord, so a
// name added here is also recognised as the end of the arguments before it. The static map is
// built on first use.
const std::map<std::string, uint16_t>& NamedCommands() {
  static const std::map<std::string, uint16_t> commands{
      {"reset", OP_RESET},
      {"read-bd-addr", OP_READ_BD_ADDR},
      {"read-local-version", OP_READ_LOCAL_VERSION},
      {"read-buffer-size", OP_READ_BUFFER_SIZE},
  };
  return commands;
}

// Marks where one command's arguments end and the next command begins. Each of these words
// contains letters that are not hex digits, so none can be mistaken for a parameter byte.
bool IsCommandWord(const std::string& word) {
  return word == "raw" || word == "cmd" || NamedCommands().count(word) != 0;
}

// A command's parameter bytes agree with its length byte: opcode (2), length (1), params.
bool Consistent(const std::vector<uint8_t>& bytes, size_t from) {
  // The size test must come first: it guards the index and keeps the unsigned subtraction from
  // wrapping. For 03 0C 00 read from 0, the length byte is 0 and 3 - 0 - 3 is 0, so it agrees.
  return bytes.size() >= from + 3 && bytes[from + 2] == bytes.size() - from - 3;
}

// "raw" bytes as a host packet. With or without the H4 type byte 01 in front; when both
// readings fit (01 xx 01 yy, rare) the H4 one is taken, as the library's own callers write it.
bool RawCommand(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* packet,
                std::string* error) {
  // Testing this form first is what settles the ambiguous case. 01 03 01 00 could be type 01 with
  // an empty command, or a command with the one parameter 00, and it is sent as the former.
  if (!bytes.empty() && bytes[0] == HCI_TYPE_COMMAND && Consistent(bytes, 1)) {
    *packet = bytes;
    return true;
  }
  // The missing type byte is put in front, so 03 0C 00 becomes 01 03 0C 00. Both branches thus
  // yield packets of the same layout.
  if (Consistent(bytes, 0)) {
    packet->assign(1, HCI_TYPE_COMMAND);
    packet->insert(packet->end(), bytes.begin(), bytes.end());
    return true;
  }
  // The short case is split off because the other message reads bytes[2] and subtracts 3 from an
  // unsigned size.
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
  // The prefix is skipped only if something follows it. A bare "0x" therefore starts at 0 and
  // fails on the x, while an empty text is caught by the next test. At most four digits are
  // accepted, so v stays within 0xFFFF and cannot overflow.
  size_t start = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  if (start == text.size() || text.size() - start > 4) return false;
  unsigned v = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // The character functions are undefined for negative values, which a plain char may hold for
    // non-ASCII input.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // "0C" gives 0 * 16 + 0 and then 0 * 16 + 12, which is 12. Lower-casing first lets one
    // subtraction serve both letter cases.
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                           ? c - '0'
                                           : (std::tolower(c) - 'a' + 10));
  }
  // *value is written only after this test, so a failed parse leaves the caller's variable alone.
  if (v > max) return false;
  *value = v;
  return true;
}

// The command words as host packets: named commands, "raw HEX..." and "cmd OGF OCF
// [PARAMS...]" (BlueZ's order), each up to the next command word.
bool BuildCommands(const std::vector<std::string>& words, std::vector<std::vector<uint8_t>>* out,
                   std::string* error) {
  // The body advances i itself, by one word for a named command and up to the next command word
  // otherwise. "reset cmd 03 03 raw 03 0C 00" yields three packets. On an error, out may already
  // hold the packets before it.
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
    // word refers to the element and not to the index, so it still names the command after i has
    // moved on.
    for (++i; i < words.size() && !IsCommandWord(words[i]); ++i)
      args.push_back(words[i]);
    if (word == "cmd") {
      unsigned ogf = 0;
      unsigned ocf = 0;
      if (args.size() < 2) {
        *error = "cmd needs OGF OCF [PARAMS...]";
        return false;
      }
      // An opcode is 16 bits, six for the OGF and ten for the OCF. These limits keep one from
      // spilling into the other when they are joined below.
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
      // The length field of an HCI command is a single byte.
      if (params.size() > 255) {
        *error = "cmd: at most 255 parameter bytes";
        return false;
      }
      // OGF 03 and OCF 03 give 0x0C00 | 0x0003, which is 0x0C03, the opcode of HCI_Reset.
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

// Opcode high byte of the library's channel tunnel (OGF 0x3F, OCF 0x000 to 0x0FF).
constexpr uint8_t TUNNEL_OPCODE_HIGH = 0xFC;
constexpr uint8_t CHANNEL_BCCMD = 2;
constexpr uint8_t CHANNEL_HCI = 5;
constexpr size_t TUNNEL_DESCRIPTOR_AT = 4;  // type, opcode (2), length, then the descriptor

// What answers a command, so that the wait takes that and nothing else.
enum class AnswerKind {
  kCommandEvent,   // Command Complete or Status for `opcode`
  kChannel2Event,  // the vendor event libbcsp builds from a channel-2 packet
  kNone,           // the channel delivers nothing to the host: no wait
};

struct PlannedCommand {
  std::vector<uint8_t> packet;  // the host packet
  AnswerKind answer = AnswerKind::kCommandEvent;
  uint16_t opcode = 0;     // for kCommandEvent
  int channel = -1;        // the tunnel's channel; -1 for an ordinary command
  bool warmReset = false;  // a warm-reset request: libbcsp restarts the link after it
};

// The library's tunnel: the first parameter byte names a BCSP channel (bits 0 to 5), the
// bytes after it are that channel's payload. Channels 0 and 1 belong to the link itself
// (acknowledgements, link establishment), and a header holds channels up to 15 only, so those
// are refused rather than sent to be retransmitted without end or to land on an alias.
bool PlanTunnel(PlannedCommand* c, std::string* error) {
  const std::vector<uint8_t>& p = c->packet;
  if (p.size() <= TUNNEL_DESCRIPTOR_AT) {
    *error =
        "vendor command (OGF 0x3F, OCF 0x000 to 0x0FF) needs a channel descriptor as its "
        "first parameter byte: libbcsp sends the bytes after it on that BCSP channel (02: "
        "BCCMD)";
    return false;
  }
  const uint8_t descriptor = p[TUNNEL_DESCRIPTOR_AT];
  const unsigned channel = descriptor & 0x3F;
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", descriptor);
  if (channel < 2) {
    *error = std::string("vendor command: channel descriptor ") + text + " names BCSP channel " +
             std::to_string(channel) +
             (channel == 0 ? " (acknowledgements)" : " (link establishment)") +
             ", which is the link's own and cannot carry a command (2 to 15)";
    return false;
  }
  if (channel > 15) {
    *error = std::string("vendor command: channel descriptor ") + text + " names channel " +
             std::to_string(channel) + ", but a BCSP header holds channels 0 to 15 (2 to 15)";
    return false;
  }
  c->channel = static_cast<int>(channel);
  // Payload bytes 6 and 7 (02 40): the request that makes libbcsp restart the link.
  c->warmReset = p.size() >= TUNNEL_DESCRIPTOR_AT + 9 && p[TUNNEL_DESCRIPTOR_AT + 7] == 0x02 &&
                 p[TUNNEL_DESCRIPTOR_AT + 8] == 0x40;
  if (channel == CHANNEL_BCCMD) {
    c->answer = AnswerKind::kChannel2Event;
  } else if (channel == CHANNEL_HCI && p.size() >= TUNNEL_DESCRIPTOR_AT + 3) {
    // The payload is an HCI command of its own: its opcode is what the answer names.
    c->opcode =
        static_cast<uint16_t>(p[TUNNEL_DESCRIPTOR_AT + 1] | (p[TUNNEL_DESCRIPTOR_AT + 2] << 8));
  } else {
    c->answer = AnswerKind::kNone;
  }
  return true;
}

bool PlanCommands(std::vector<std::vector<uint8_t>> packets, std::vector<PlannedCommand>* out,
                  std::string* error) {
  for (std::vector<uint8_t>& packet : packets) {
    PlannedCommand c;
    c.packet = std::move(packet);
    c.opcode = static_cast<uint16_t>(c.packet[1] | (c.packet[2] << 8));
    if (c.packet[2] == TUNNEL_OPCODE_HIGH && !PlanTunnel(&c, error)) return false;
    out->push_back(std::move(c));
  }
  return true;
}

bool Answers(const PlannedCommand& c, const ReceivedPacket& p) {
  if (p.bytes.size() < 3 || p.bytes[0] != HCI_TYPE_EVENT) return false;
  if (c.answer == AnswerKind::kChannel2Event) {
    return p.bytes[1] == EVT_VENDOR && p.bytes.size() >= 4 && p.bytes[3] == 0xC2;
  }
  DecodedEvent d = DecodeEvent(p.bytes.data() + 1, p.bytes.size() - 1);
  return d.answersCommand && d.opcode == c.opcode;
}

// A BCCMD PDU in a channel-2 event, one line; empty when the payload is none.
std::string DescribeBccmd(const std::vector<uint8_t>& event) {
  if (event.size() < 5) return std::string();
  std::optional<bccmd::Pdu> pdu = bccmd::Decode(event.data() + 4, event.size() - 4);
  if (!pdu) return std::string();
  const char* type = pdu->type == bccmd::GETRESP  ? "GETRESP"
                     : pdu->type == bccmd::GETREQ ? "GETREQ"
                     : pdu->type == bccmd::SETREQ ? "SETREQ"
                                                  : "PDU";
  return std::string("BCCMD ") + type + " " + bccmd::VarIdName(pdu->varId) + " seq " +
         std::to_string(pdu->seq) + ": " + bccmd::StatusName(pdu->status);
}

// Indents each line after the first, so "a\nb" becomes "a\n  b". The caller indents the first line
// itself. The step of 3 passes the newline and the two new spaces; without it, find would return
// the same newline forever.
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

// Sends one command and prints what answered it; false when it failed or went unanswered.
bool RunCommand(const PlannedCommand& c, const HciOptions& options) {
  HostSession& host = HostSession::Get();
  std::printf("< %s\n  %s\n", HexPreview(c.packet).c_str(),
              Indented(DecodeCommand(c.packet.data() + 1, c.packet.size() - 1)).c_str());
  if (c.channel >= 0) {
    std::printf("  (channel tunnel: libbcsp sends the bytes after %02X on BCSP channel %d%s)\n",
                c.packet[TUNNEL_DESCRIPTOR_AT], c.channel,
                c.warmReset ? "; a warm-reset request: the link restarts" : "");
  } else if (c.opcode == OP_RESET && c.packet.size() == 4) {
    std::printf(
        "  (answered by libbcsp itself and not sent; the close at the end of this run sends the "
        "controller a real HCI_Reset)\n");
  }
  const auto sentAt = SteadyClock::now();
  const int32_t sent = host.Send(c.packet);
  if (sent == 0) {
    if (host.Stopped()) return false;
    if (c.warmReset) {
      std::printf("  sent; the link did not come back after the warm reset\n");
    } else if (!host.LinkUp()) {
      std::printf("  not sent: the link is down\n");
    } else {
      std::printf("  not sent: libbcsp refused it (--verbose shows why)\n");
    }
    return false;
  }
  if (c.warmReset) {
    // libbcsp returned once the link was up again: the chip rebooted, which is the answer.
    std::printf("  sent; the link came back after the warm reset (%.1f ms)\n",
                Ms(sentAt, SteadyClock::now()));
    return true;
  }
  if (c.answer == AnswerKind::kNone) {
    std::printf("  sent; libbcsp delivers nothing from channel %d to a host: no answer awaited\n",
                c.channel);
    return true;
  }
  auto answer = host.WaitPacket(
      [&c, sentAt](const ReceivedPacket& p) { return p.time >= sentAt && Answers(c, p); },
      std::chrono::milliseconds(options.timeoutMs));
  if (!answer) {
    if (host.Stopped()) {
      std::printf("  stopped before an answer came\n");
    } else {
      std::printf("  no answer within %u ms\n", options.timeoutMs);
    }
    return false;
  }
  DecodedEvent d = DecodeEvent(answer->bytes.data() + 1, answer->bytes.size() - 1);
  std::printf("> %.3f ms: %s\n", Ms(sentAt, answer->time), HexPreview(answer->bytes).c_str());
  std::printf("  %s\n", Indented(d.text).c_str());
  if (c.answer == AnswerKind::kChannel2Event) {
    const std::string bccmd = DescribeBccmd(answer->bytes);
    if (!bccmd.empty()) std::printf("  %s\n", bccmd.c_str());
    return true;
  }
  return d.status == STATUS_SUCCESS;
}

int RunHci(const HciOptions& options) {
  std::string error;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<PlannedCommand> commands;
  if (!BuildCommands(options.commands, &packets, &error) ||
      !PlanCommands(std::move(packets), &commands, &error)) {
    return UsageError("hci", error);
  }
  HostSession& host = HostSession::Get();
  // Before any thread starts, so that the library's threads leave the signals to the watch.
  StopSignals signals([&host](int) { host.Stop(); });
  // A reader gone away is a failed write, not a death that leaves the port held.
  signal(SIGPIPE, SIG_IGN);
  if (std::string reason = PreparePort(options.port, options.line); !reason.empty()) {
    return Fail("hci", reason);
  }
  WarnAboutRegistry("hci");

  if (!options.btsnoop.empty() && !host.StartCapture(options.btsnoop, &error)) {
    return Fail("hci", error);
  }
  host.Install();
  if (options.trace) StartLineTrace();
  const auto openAt = SteadyClock::now();
  if (host.Open(options.port) == 0) {
    if (options.trace) StopLineTrace();
    host.StopCapture();
    if (signals.Signal() != 0) return SignalExitStatus(signals.Signal());
    return Fail("hci", OpenFailure(options.port, options.line, Ms(openAt, SteadyClock::now())));
  }
  const auto linkUpAt = SteadyClock::now();
  std::printf("link up on %s after %.1f ms\n", options.port.c_str(), Ms(openAt, linkUpAt));

  int failures = 0;
  size_t tried = 0;
  for (const PlannedCommand& command : commands) {
    if (host.Stopped() || std::ferror(stdout)) break;
    ++tried;
    if (!RunCommand(command, options)) ++failures;
  }
  // Whatever else the controller said (link notices, unsolicited events, ACL data, answers
  // that came late), for --listen SECONDS as it comes; times count from the link coming up.
  const auto listenUntil =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(options.listenSeconds));
  if (options.listenSeconds > 0 && !host.Stopped()) {
    std::printf("listening for %g s\n", options.listenSeconds);
  }
  while (!std::ferror(stdout)) {
    const auto now = SteadyClock::now();
    const auto left = now < listenUntil
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(listenUntil - now)
                          : std::chrono::milliseconds(0);
    auto other = host.WaitPacket([](const ReceivedPacket&) { return true; }, left);
    if (!other) break;
    PrintUnsolicited(*other, linkUpAt);
  }
  host.Close();
  if (options.trace) StopLineTrace();
  const bool captured = host.StopCapture() || options.btsnoop.empty();
  if (signals.Signal() != 0) {
    std::printf("stopped by %s; the port is closed\n", SignalName(signals.Signal()).c_str());
  }
  std::fflush(stdout);
  const bool outputFailed = std::ferror(stdout) != 0 || signals.OutputGone();
  int status = 0;
  if (!captured) status = Fail("hci", "writing the capture " + options.btsnoop + " failed");
  if (outputFailed) status = Fail("hci", "writing the standard output failed");
  if (signals.Signal() != 0) return SignalExitStatus(signals.Signal());
  if (status != 0) return status;
  if (failures != 0) {
    return Fail("hci", std::to_string(failures) + " of " + std::to_string(tried) +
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
  AddSerialOptions(command, &options->line, "Line rate");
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
  command->footer(Wrapped(
      "What a run leaves behind: the run ends by closing the port through libbcsp, and that "
      "close sends the controller a real HCI_Reset, so what one run set (scan enable, event "
      "masks, the local name) is gone in the next run. Give every command that must see that "
      "state in one run, for example: bcsp hci --port DEVICE cmd 0x03 0x001a 03 cmd 0x03 0x0019 "
      "--listen 30. The command `reset` itself is answered by libbcsp and not sent.\n\n"
      "Vendor commands: cmd 0x3f OCF DESCRIPTOR [BYTES...] with OCF 0x000 to 0x0ff (opcode "
      "0xFCxx) is libbcsp's channel tunnel: DESCRIPTOR's bits 0-5 name a BCSP channel, 2 to "
      "15, and BYTES go out as that channel's payload (reliable; unreliable on 7). On channel "
      "2 (BCCMD) the answer is the vendor event 04 FF LL C2 that carries the channel's reply; "
      "on 5 the Command Complete or Status of the HCI command in BYTES; other channels deliver "
      "nothing to a host, so no answer is awaited. Channels 0 and 1 (the link's own) and "
      "descriptors naming channels above 15 are refused. OCF 0x100 to 0x3ff go to the "
      "controller as ordinary commands.\n\n"
      "Output: '<' host to controller, '>' controller to host; an answer shows the time since "
      "its command was sent, other packets the time since the link came up. Lines are written "
      "as they come, also into pipes and files. Output that cannot be written (a reader gone "
      "away, a closed or full stream) ends the run as a signal does, with exit status 1.\n\n"
      "Signals: SIGINT, SIGTERM and SIGHUP end a run as its end does (output flushed, the port "
      "closed through libbcsp, its exclusive use released), then the exit status is 128 plus "
      "the signal's number: 130, 143, 129. A signal during the link's establishment takes "
      "effect when the open returns (at most 10 s).\n\n" +
      EnvironmentHelp()));
}

}  // namespace bcsp_tools

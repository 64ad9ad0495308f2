// bcsp bccmd: BCCMD over libbcsp's channel 2 to a BlueCore-class controller: versions, the
// persistent store, resets, and a baud-rate change that survives the warm reset.
//
// Requests go down as type-12 host packets; answers come up as vendor-specific events (04 FF
// L C2, then the PDU) and are matched by sequence number, so a late answer to an earlier
// request is never taken for the current one.
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

#include "bccmd_client.h"
#include "bccmd_pdu.h"
#include "bcsp/bcsp.h"
#include "commands.h"
#include "hci_decode.h"
#include "psr_file.h"
#include "trace.h"

namespace bcsp_tools {

namespace {

// The library's link notices (lParam of the broadcast).
constexpr uintptr_t NOTICE_RESTORED = BCSP_LINK_NOTICE_LPARAM_RESTORED;
// A cold-rebooted chip is silent, then the library takes up to its 12 s establishment time.
constexpr std::chrono::milliseconds kColdResetWait{15'000};

struct BccmdOptions {
  std::string port;
  SerialOptions line;
  // Every --store in order, with the number of command words before it: one before the first
  // command is everyone's; one after a command word is that command's own.
  std::vector<std::string> stores;
  std::vector<size_t> storeAt;
  const CLI::Option* storeOption = nullptr;
  const CLI::Option* wordsOption = nullptr;
  bool keepGoing = false;
  // Bounds one answer, not the whole run: a psget that has to ask twice may wait this long twice.
  uint32_t timeoutMs = 2000;
  bool trace = false;
  std::vector<std::string> words;
};

// One command of the command line with its arguments and the store it works on.
struct Step {
  std::string name;
  std::vector<std::string> args;
  size_t firstWord = 0;  // its index among the command words
  PsrFile file;          // psload, pscheck: read before the port is opened
  uint16_t store = 0;
  bool storeGiven = false;
};

const std::set<std::string>& CommandWords() {
  static const std::set<std::string> words{"buildid",   "chipver",   "chiprev", "psget",  "psset",
                                           "psclr",     "pslist",    "psread",  "psload", "pscheck",
                                           "warmreset", "coldreset", "baud"};
  return words;
}

constexpr const char* kCommandList =
    "buildid, chipver, chiprev, psget, psset, psclr, pslist, psread, psload, pscheck, "
    "warmreset, coldreset, baud";

bool ParseKey(const std::string& text, uint16_t* key, std::string* error) {
  std::optional<uint16_t> k = ParsePsKey(text);
  if (!k) {
    *error = "bad key \"" + text + "\" (0x01be, &01be, decimal, or " + PsKeyNames() + ")";
    return false;
  }
  *key = *k;
  return true;
}

// Joins the words into one .psr line and lets ParsePsr judge them, so {"01d8", "0002"} is read as
// "&0001 = 01d8 0002". Only the value of the single entry is kept; the key 1 is thrown away.
bool ParseWords(const std::vector<std::string>& texts, PsWords* words, std::string* error) {
  // The same words a .psr file holds: hex, up to four digits.
  std::string line = "&0001 =";
  for (const std::string& t : texts)
    line += " " + t;
  PsrFile f = ParsePsr(line);
  if (!f.errors.empty() || f.entries.size() != 1) {
    *error = f.errors.empty() ? "bad value" : f.errors[0].message;
    return false;
  }
  *words = f.entries[0].value;
  return true;
}

// A line rate for `baud`: what the library and a UART can be asked for.
bool ParseRate(const std::string& text, uint32_t* rate, std::string* error) {
  size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoul stops at the first character it cannot use, so the length test catches trailing text:
  // "9600x" converts to 9600 with 4 of 5 characters used and is refused. Text with no number, or
  // one too large to convert, throws and arrives here with used at 0.
  if (used == 0 || used != text.size() || v < 1200 || v > MAX_BAUD) {
    *error = "baud: bad rate \"" + text + "\" (1200 to " + std::to_string(MAX_BAUD) + ")";
    return false;
  }
  *rate = static_cast<uint32_t>(v);
  return true;
}

// Every argument is checked before the port is opened, so a typing error costs no link-up.
bool CheckArguments(const Step& step, std::string* error) {
  // The parsed values are dropped here; Run parses the same text again when the step's turn comes.
  // Indexing args is valid because ParseSteps has already enforced the argument counts. A psload
  // file is not read until its step runs.
  uint16_t key = 0;
  PsWords words;
  uint32_t rate = 0;
  if (step.name == "psget" || step.name == "psclr") return ParseKey(step.args[0], &key, error);
  if (step.name == "psset") {
    return ParseKey(step.args[0], &key, error) &&
           ParseWords({step.args.begin() + 1, step.args.end()}, &words, error);
  }
  if (step.name == "baud") return ParseRate(step.args[0], &rate, error);
  return true;
}

// Splits the words into commands: each takes a fixed number of arguments, except psset,
// whose value words run up to the next command word.
bool ParseSteps(const std::vector<std::string>& words, std::vector<Step>* steps,
                std::string* error) {
  for (size_t i = 0; i < words.size();) {
    Step step;
    step.name = words[i++];
    if (CommandWords().count(step.name) == 0) {
      *error = "unknown command \"" + EscapeText(step.name) + "\" (" + kCommandList + ")";
      return false;
    }
    step.firstWord = i - 1;
    size_t arity = 0;
    if (step.name == "psget" || step.name == "psclr" || step.name == "psload" ||
        step.name == "pscheck" || step.name == "baud") {
      arity = 1;
    }
    if (step.name == "psset") {
      while (i < words.size() && CommandWords().count(words[i]) == 0)
        step.args.push_back(words[i++]);
      if (step.args.size() < 2) {
        *error = "psset needs KEY VALUE... (value words in hex)";
        return false;
      }
    } else {
      for (size_t k = 0; k < arity; ++k) {
        if (i >= words.size() || CommandWords().count(words[i]) != 0) {
          *error = step.name + " needs " +
                   (step.name == "psload" || step.name == "pscheck" ? "FILE"
                    : step.name == "baud"                           ? "RATE"
                                                                    : "KEY");
          return false;
        }
        step.args.push_back(words[i++]);
      }
    }
    if (!CheckArguments(step, error)) return false;
    steps->push_back(std::move(step));
  }
  return true;
}

// Gives every step its store: the last --store before the first command word, overridden by
// the last one written after the step's own command word.
bool AssignStores(const BccmdOptions& o, std::vector<Step>* steps, std::string* error) {
  for (size_t m = 0; m < o.stores.size(); ++m) {
    std::optional<uint16_t> store = ParsePsStore(o.stores[m]);
    if (!store) {
      *error = "bad store \"" + EscapeText(o.stores[m]) +
               "\" (default, ram, implementation, factory, rom or a number)";
      return false;
    }
    const size_t before = m < o.storeAt.size() ? o.storeAt[m] : 0;
    if (before == 0) {
      for (Step& step : *steps) {
        step.store = *store;
        step.storeGiven = true;
      }
      continue;
    }
    // The step whose words include the one just before this --store.
    for (size_t k = steps->size(); k > 0; --k) {
      Step& step = (*steps)[k - 1];
      if (step.firstWord < before) {
        step.store = *store;
        step.storeGiven = true;
        break;
      }
    }
  }
  return true;
}

class Session {
 public:
  explicit Session(const BccmdOptions& o) : options_(o) {}

  // Sends a request and waits for its answer.
  BccmdExchange Send(const bccmd::Pdu& request) {
    HostSession& host = HostSession::Get();
    if (host.Send(BccmdHostPacket(request)) == 0) {
      return {std::nullopt, "not sent: the link is down"};
    }
    // The predicate passes over events with another number: while request 5 is waiting, a late
    // answer to request 4 does not match and the wait goes on until the timeout.
    const uint16_t seq = request.seq;
    auto answer = host.WaitPacket(
        [seq](const ReceivedPacket& p) {
          if (!IsChannel2Event(p.bytes)) return false;
          std::optional<uint16_t> s = AnswerSeq(p.bytes);
          return !s || *s == seq;  // too short to tell: taken, and reported as malformed
        },
        std::chrono::milliseconds(options_.timeoutMs));
    if (!answer) {
      return {std::nullopt, "no answer within " + std::to_string(options_.timeoutMs) +
                                " ms (is the controller a BlueCore, and up?)"};
    }
    BccmdExchange x;
    // ReadAnswer also checks the type and the variable id; on a mismatch it leaves answer empty
    // and puts the reason in error.
    x.answer = ReadAnswer(answer->bytes, seq, request.varId, &x.error);
    return x;
  }

  // Lets the PS functions send through this session, with its timeout and sequence matching. The
  // returned function holds this, so it must not outlive the Session.
  BccmdTransport Transport() {
    return [this](const bccmd::Pdu& r) { return Send(r); };
  }

  // A read-only 16-bit variable: buildid, chipver, chiprev.
  int ReadVariable(uint16_t varId, const char* label) {
    BccmdExchange x = Send({bccmd::GETREQ, seq_++, varId, bccmd::STATUS_OK, {}});
    if (!x.answer) return Fail("bccmd", bccmd::VarIdName(varId) + ": " + x.error);
    if (x.answer->status != bccmd::STATUS_OK) {
      return Fail("bccmd", bccmd::VarIdName(varId) + ": " + bccmd::StatusName(x.answer->status));
    }
    if (x.answer->value.empty()) {
      return Fail("bccmd", bccmd::VarIdName(varId) + ": malformed answer: no value word");
    }
    const uint16_t v = x.answer->value[0];
    std::printf("%s: 0x%04x (%u)\n", label, v, v);
    return 0;
  }

  // A PS reply that did not succeed, said as "STEP: why": its exit code; none when it did.
  static std::optional<int> ReplyFailure(const std::string& step, const PsReply& r) {
    if (!r.error.empty()) return Fail("bccmd", step + ": " + r.error);
    if (r.status == bccmd::STATUS_ERROR) {
      // The status carries no reason: the chip's own log may (the emulator's says why).
      return Fail("bccmd", step +
                               ": the controller answered \"error\": it could not do it "
                               "(a bcsp emulator logs why)");
    }
    if (r.status != bccmd::STATUS_OK)
      return Fail("bccmd", step + ": " + bccmd::StatusName(r.status));
    return std::nullopt;
  }

  int Run(const Step& step) {
    std::string error;
    uint16_t key = 0;
    store_ = step.store;
    storeGiven_ = step.storeGiven;
    if (step.name == "buildid") return ReadVariable(bccmd::VARID_BUILDID, "build id");
    if (step.name == "chipver") return ReadVariable(bccmd::VARID_CHIPVER, "chip version");
    if (step.name == "chiprev") return ReadVariable(bccmd::VARID_CHIPREV, "chip revision");
    if (step.name == "psget") {
      if (!ParseKey(step.args[0], &key, &error)) return UsageError("bccmd", error);
      PsReply r = PsGet(Transport(), &seq_, key, store_);
      if (std::optional<int> failed = ReplyFailure("psget", r)) return *failed;
      std::printf("%s\n", DescribePsValue(key, r.words).c_str());
      return 0;
    }
    if (step.name == "psset") {
      PsWords words;
      if (!ParseKey(step.args[0], &key, &error) ||
          !ParseWords({step.args.begin() + 1, step.args.end()}, &words, &error)) {
        return UsageError("bccmd", error);
      }
      PsReply r = PsSet(Transport(), &seq_, key, store_, words);
      if (std::optional<int> failed = ReplyFailure("psset", r)) return *failed;
      std::printf("set %s\n", DescribePsValue(key, words).c_str());
      return 0;
    }
    if (step.name == "psclr") {
      if (!ParseKey(step.args[0], &key, &error)) return UsageError("bccmd", error);
      PsReply r = PsClear(Transport(), &seq_, key, store_);
      if (std::optional<int> failed = ReplyFailure("psclr", r)) return *failed;
      std::printf("cleared &%04x\n", key);
      return 0;
    }
    if (step.name == "pslist" || step.name == "psread") return ListKeys(step.name == "psread");
    if (step.name == "psload" || step.name == "pscheck") {
      return PsLoadFile(step.args[0], step.file, step.name == "pscheck");
    }
    if (step.name == "warmreset") return WarmReset();
    if (step.name == "coldreset") return ColdReset();
    return SwitchBaud(step.args[0]);
  }

 private:
  int PsLoadFile(const std::string& path, const PsrFile& file, bool dryRun) {
    const std::string step = dryRun ? "pscheck" : "psload";
    std::vector<std::string> report;
    const int failures =
        PsLoad(file, store_, options_.keepGoing, Transport(), &seq_, &report, dryRun);
    for (const std::string& line : report)
      std::printf("%s: %s\n", path.c_str(), line.c_str());
    if (failures != 0) {
      return Fail("bccmd", step + ": " + std::to_string(failures) + " failure(s) in " + path);
    }
    std::printf(dryRun ? "%s: %zu key(s) checked, nothing written\n" : "%s: %zu key(s) set\n",
                path.c_str(), file.entries.size());
    return 0;
  }

  // pslist: the keys that hold a value, one line each; psread: them with their values as
  // .psr text on stdout (psload reads it back).
  int ListKeys(bool values) {
    const std::string step = values ? "psread" : "pslist";
    PsKeyList list = PsList(Transport(), &seq_, store_);
    if (list.error.empty() && list.status == bccmd::STATUS_NO_SUCH_VARID) {
      return Fail("bccmd", step +
                               ": the controller does not walk its keys (psnext, variable "
                               "0x3005: no such variable); psget reads one key at a time");
    }
    if (std::optional<int> failed = ReplyFailure(step, PsReply{list.status, {}, 0, list.error})) {
      return *failed;
    }
    if (!values) {
      for (uint16_t key : list.keys)
        std::printf("%s\n", DescribePsKey(key).c_str());
      return 0;
    }
    std::vector<std::pair<uint16_t, PsWords>> read;
    for (uint16_t key : list.keys) {
      PsReply r = PsGet(Transport(), &seq_, key, store_);
      if (std::optional<int> failed = ReplyFailure(step, r)) return *failed;
      read.emplace_back(key, std::move(r.words));
    }
    std::printf("// bcsp bccmd psread: %zu key(s), store %s\n%s", read.size(), StoreText().c_str(),
                PsrText(read).c_str());
    return 0;
  }

  std::string StoreText() const {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", store_);
    return store_ == bccmd::STORE_DEFAULT ? "default" : text;
  }

  // The library restarts its link before SendDataToInt returns: a result of 0 means the
  // link is not back.
  bool SendWarmReset(double* ms) {
    const auto at = SteadyClock::now();
    // This goes straight to the host and not through Session::Send, because the outcome is read
    // from the send result and no answer event is awaited. ms is filled on failure as well, for
    // the callers' messages.
    const int32_t sent = HostSession::Get().Send(
        BccmdHostPacket({bccmd::SETREQ, seq_++, bccmd::VARID_WARM_RESET, bccmd::STATUS_OK, {}}));
    *ms = Ms(at, SteadyClock::now());
    return sent != 0;
  }

  int WarmReset() {
    double ms = 0;
    if (!SendWarmReset(&ms)) {
      return Fail("bccmd", "warmreset: the link did not come back within " +
                               std::to_string(static_cast<int>(ms)) + " ms");
    }
    std::printf("warm reset: link back after %.1f ms\n", ms);
    return 0;
  }

  int ColdReset() {
    HostSession& host = HostSession::Get();
    const auto at = SteadyClock::now();
    if (host.Send(BccmdHostPacket(
            {bccmd::SETREQ, seq_++, bccmd::VARID_COLD_RESET, bccmd::STATUS_OK, {}})) == 0) {
      return Fail("bccmd", "coldreset: not sent: the link is down");
    }
    // The library sees the chip's new SYNC as a lost link and sets it up again itself.
    if (!host.WaitNotice(NOTICE_RESTORED, kColdResetWait)) {
      // The 15 s in this text repeats kColdResetWait by hand; change both together.
      return Fail("bccmd",
                  "coldreset: the link did not come back within 15 s (a cold reset "
                  "also drops RAM keys: the chip may now run at another rate)");
    }
    std::printf("cold reset: link back after %.1f ms\n", Ms(at, SteadyClock::now()));
    return 0;
  }

  int SwitchBaud(const std::string& text) {
    uint32_t rate = 0;
    std::string error;
    if (!ParseRate(text, &rate, &error)) return UsageError("bccmd", error);
    const uint32_t old = current_;
    // The rate key is written to RAM unless a store is named: a rate that fails is gone after
    // a power cycle.
    const uint16_t store = storeGiven_ ? store_ : bccmd::STORE_RAM;
    const auto at = SteadyClock::now();
    PsReply r =
        PsSet(Transport(), &seq_, bccmd::PSKEY_UART_BAUDRATE, store, {bccmd::BaudToPs(rate)});
    if (!r.error.empty()) return Fail("bccmd", "baud: setting the rate key: " + r.error);
    if (r.status != bccmd::STATUS_OK) {
      return Fail("bccmd", "baud: the controller refused " + std::to_string(rate) + " baud (" +
                               bccmd::StatusName(r.status) + "); still at " + std::to_string(old) +
                               " baud");
    }
    SerialOptions newLine = options_.line;
    newLine.baud = rate;
    const CommSettings settings = LineSettings(newLine);
    if (SetDefaultCommSettings(&settings) == nullptr) return Fail("bccmd", "out of memory");
    double resetMs = 0;
    const bool back = SendWarmReset(&resetMs);
    current_ = rate;
    const std::string recover =
        "; the controller's rate key holds " + std::to_string(rate) +
        (store == bccmd::STORE_RAM ? " in RAM: power-cycle it to return to its stored rate, or "
                                   : ": ") +
        "reopen at " + std::to_string(rate) + " (bcsp bccmd --baud " + std::to_string(rate) +
        ") or at " + std::to_string(old);
    if (!back) {
      return Fail("bccmd", "baud: the link did not come back at " + std::to_string(rate) +
                               " baud within " + std::to_string(static_cast<int>(resetMs)) + " ms" +
                               recover);
    }
    // Proof that the link runs at the new rate: an answer read over it.
    BccmdExchange x = Send({bccmd::GETREQ, seq_++, bccmd::VARID_BUILDID, bccmd::STATUS_OK, {}});
    if (!x.answer || x.answer->status != bccmd::STATUS_OK || x.answer->value.empty()) {
      return Fail("bccmd", "baud: link up at " + std::to_string(rate) +
                               " baud but the build id read failed: " +
                               (x.answer ? bccmd::StatusName(x.answer->status) : x.error) +
                               recover);
    }
    std::printf(
        "baud: %u -> %u in %.1f ms (link back after %.1f ms; build id 0x%04x read at "
        "%u)\n",
        old, rate, Ms(at, SteadyClock::now()), resetMs, x.answer->value[0], rate);
    return 0;
  }

  const BccmdOptions& options_;
  uint16_t store_ = bccmd::STORE_DEFAULT;
  bool storeGiven_ = false;
  uint16_t seq_ = 1;
  uint32_t current_ = options_.line.baud;
};

int RunBccmd(const BccmdOptions& options) {
  std::string error;
  std::vector<Step> steps;
  if (!ParseSteps(options.words, &steps, &error) || !AssignStores(options, &steps, &error)) {
    return UsageError("bccmd", error);
  }
  // Files first: one that cannot be read costs no link-up (and a FIFO never blocks it).
  for (Step& step : steps) {
    if (step.name != "psload" && step.name != "pscheck") continue;
    if (!ReadPsrFile(step.args[0], &step.file, &error))
      return Fail("bccmd", step.name + ": " + error);
  }
  if (std::string reason = PreparePort(options.port, options.line); !reason.empty()) {
    return Fail("bccmd", reason);
  }

  HostSession& host = HostSession::Get();
  host.Install();
  if (options.trace) StartLineTrace();
  const auto openAt = SteadyClock::now();
  if (host.Open(options.port) == 0) {
    if (options.trace) StopLineTrace();
    return Fail("bccmd", OpenFailure(options.port, options.line, Ms(openAt, SteadyClock::now())));
  }
  Session session(options);
  int status = 0;
  for (const Step& step : steps) {
    status = session.Run(step);
    if (status != 0) break;
  }
  host.Close();
  if (options.trace) StopLineTrace();
  return status;
}

}  // namespace

void AddBccmdCommand(CLI::App& app, CommandTable& table) {
  auto options = std::make_shared<BccmdOptions>();
  CLI::App* command = table.Add(
      app, "bccmd",
      "BCCMD to a BlueCore-class controller: versions, persistent store, resets, baud rate",
      [options, app = &app] {
        // Where each --store stood among the command words (CLI11 keeps the parse order).
        size_t words = 0;
        for (const CLI::Option* o : app->get_subcommand("bccmd")->parse_order()) {
          if (o == options->wordsOption) ++words;
          if (o == options->storeOption) options->storeAt.push_back(words);
        }
        return RunBccmd(*options);
      });
  command->add_option("--port", options->port, "Serial device")->type_name("DEVICE")->required();
  AddSerialOptions(command, &options->line, "Line rate to open at");
  options->storeOption =
      command
          ->add_option("--store", options->stores,
                       "PS store: default, ram, implementation, factory, rom or a mask; before the "
                       "commands for all, after a command word for that command only")
          ->type_name("STORE")
          ->allow_extra_args(false);
  command->add_flag("--keep-going", options->keepGoing,
                    "psload, pscheck: go on with the remaining keys after a failure");
  command->add_option("--timeout-ms", options->timeoutMs, "Time to wait for each answer")
      ->type_name("MS")
      ->check(InRange(1, 600'000))
      ->capture_default_str();
  command->add_flag("--trace", options->trace, "Print every BCSP frame on the line");
  options->wordsOption =
      command
          ->add_option(
              "COMMAND", options->words,
              "buildid, chipver, chiprev, psget KEY, psset KEY WORD..., psclr KEY, pslist, "
              "psread (.psr text on stdout), psload FILE.psr, pscheck FILE.psr (psload "
              "without writing), warmreset, coldreset, baud RATE; keys by number (0x01be, "
              "&01be) or name (" +
                  PsKeyNames() + ")")
          ->required();
}

}  // namespace bcsp_tools

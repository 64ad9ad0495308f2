/*
 * Holds the helpers the subcommands share, from checking a device to exchanging HCI commands. A
 * port is prepared in a fixed order: CheckDevice probes it, PreparePort then sets flow control on
 * the device and hands the line settings to the library, and OpenFailure words the reason if the
 * open that follows fails. StopSignals runs a thread that waits on a signal descriptor, a wake-up
 * pipe and sometimes standard output, and its destructor ends that thread through the pipe.
 * CommandTable pairs each parsed subcommand with the function to run, and the global options live
 * in one object that parsing fills in.
 */
#include "cli_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "bcsp/bcsp.h"
#include "commands.h"
#include "hci_decode.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/serial_termios.h"

namespace bcsp_tools {

namespace {

// The link's establishment time within OpenCommPort; a failure that took this long had the
// port open and heard no SYNC answer.
constexpr double LINK_ESTABLISHMENT_MS = 10'000.0;

// The last return relies on the caller: CheckDevice gets there with a character device that failed
// isatty.
std::string Describe(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "a character device that is not a terminal";
}

// Other processes that have the device open, as "PID NAME", from /proc (empty where /proc
// cannot tell, for example for another user's processes).
std::string Holders(dev_t device, int* count) {
  std::string holders;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holders;
  const pid_t self = getpid();
  // Only entries whose whole name is a positive number are processes; names such as "self" stop
  // strtol early and are skipped. This process is left out because CheckDevice may have the device
  // open itself while it asks.
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    // Fails for a process that has ended or whose descriptors may not be listed; it is passed
    // over, so the result can miss holders.
    if (fds == nullptr) continue;
    bool holds = false;
    while (dirent* fd = readdir(fds)) {
      struct stat st {};
      if (fd->d_name[0] == '.') continue;
      // stat follows the descriptor's link, and comparing device numbers finds a holder even if it
      // opened the device under another path.
      if (stat((base + "/fd/" + fd->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
          st.st_rdev == device) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    std::string name;
    std::ifstream comm(base + "/comm");
    // If the process ended meanwhile the name stays empty and the PID is listed alone.
    std::getline(comm, name);
    if (!holders.empty()) holders += ", ";
    holders += std::to_string(pid) + (name.empty() ? "" : " " + name);
    ++*count;
  }
  closedir(proc);
  return holders;
}

// With two holders the text reads, for example, "/dev/ttyS0: busy (held by processes 812 cat, 900
// screen)". An empty list means /proc named nobody, so the general wording is used.
std::string Busy(const std::string& path, dev_t device) {
  int count = 0;
  const std::string holders = Holders(device, &count);
  if (holders.empty()) return path + ": busy (in exclusive use by another program)";
  return path + ": busy (held by " + (count == 1 ? "process " : "processes ") + holders + ")";
}

}  // namespace

int Fail(const std::string& what, const std::string& reason) {
  std::fprintf(stderr, "bcsp %s: %s\n", what.c_str(), reason.c_str());
  return EXIT_RUNTIME_FAILURE;
}

int UsageError(const std::string& what, const std::string& reason) {
  std::fprintf(stderr, "bcsp %s: %s\n", what.c_str(), reason.c_str());
  return EXIT_USAGE_ERROR;
}

std::string CheckDevice(const std::string& path) {
  if (path.empty()) return "no device given";
  if (path.size() > MAX_DEVICE_PATH) {
    return "device name too long (" + std::to_string(path.size()) + " characters, at most " +
           std::to_string(MAX_DEVICE_PATH) + ")";
  }
  struct stat st {};
  // The type is checked before the open, so a pipe, block device or regular file given by mistake
  // is refused without being opened.
  if (stat(path.c_str(), &st) != 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        return path + ": no such device";
      case EACCES:
        return path + ": permission denied";
      case ENAMETOOLONG:
        return path + ": name too long";
      default:
        return path + ": " + std::strerror(errno);
    }
  }
  if (!S_ISCHR(st.st_mode)) return path + ": not a terminal device (" + Describe(st.st_mode) + ")";
  // O_NOCTTY keeps the terminal from becoming the controlling one, and O_NONBLOCK keeps the open
  // from waiting for a carrier signal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the strings below may change errno.
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      return path +
             ": permission denied (read and write access needed; on Debian, the dialout group)";
    }
    // The kernel answers EBUSY when another program holds the terminal in exclusive mode and this
    // process lacks the privilege to pass it.
    if (err == EBUSY) return Busy(path, st.st_rdev);
    return path + ": " + std::strerror(err);
  }
  std::string reason;
  if (!isatty(fd)) {
    reason = path + ": not a terminal device (" + Describe(st.st_mode) + ")";
  } else {
    // Another opener in exclusive mode (root gets past it), or another libbcsp user's lock.
    int exclusive = 0;
    // A failed query counts as not exclusive, and the flock attempt then decides. A lock obtained
    // here lasts only until the close below, so it does not stand in the way of the later real
    // open.
    const bool locked = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    if (locked || flock(fd, LOCK_EX | LOCK_NB) != 0) reason = Busy(path, st.st_rdev);
  }
  close(fd);
  return reason;
}

namespace {

// The keys must match the --parity choices in AddSerialOptions: lookups use at(), which throws for
// an unlisted name. Both LineSettings and ApplySerialOptions take their codes from here.
const std::map<std::string, uint8_t>& ParityCodes() {
  static const std::map<std::string, uint8_t> codes{
      {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
  return codes;
}

// The code is not the number of stop bits: "1" maps to 0, "1.5" to 1 and "2" to 2. The keys must
// match the --stop-bits choices.
const std::map<std::string, uint8_t>& StopBitCodes() {
  static const std::map<std::string, uint8_t> codes{{"1", 0}, {"1.5", 1}, {"2", 2}};
  return codes;
}

std::string FlowText(const SerialOptions& line) {
  if (line.flowControl == "rtscts") return "RTS/CTS flow control";
  if (line.flowControl == "none") return "no flow control";
  return "flow control as the device had it";
}

}  // namespace

// CLI11 keeps references to the fields of `options`, so that object must outlive parsing. The
// defaults shown in --help are captured during this call, so the fields must already hold them.
SerialOptionSet AddSerialOptions(CLI::App* command, SerialOptions* options,
                                 const std::string& baudDescription, uint32_t minBaud) {
  const std::string group = "Serial line";
  SerialOptionSet set{};
  set.baud = command->add_option("--baud", options->baud, baudDescription)
                 ->check(InRange(minBaud, MAX_BAUD))
                 ->type_name("RATE")
                 ->capture_default_str()
                 ->group(group);
  set.parity = command->add_option("--parity", options->parity, "Parity")
                   ->type_name("PARITY")
                   ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}))
                   ->capture_default_str()
                   ->group(group);
  set.stopBits = command->add_option("--stop-bits", options->stopBits, "Stop bits")
                     ->type_name("BITS")
                     ->check(CLI::IsMember({"1", "1.5", "2"}))
                     ->capture_default_str()
                     ->group(group);
  set.flowControl =
      command
          ->add_option("--flow-control", options->flowControl,
                       "RTS/CTS flow control: rtscts, none, or keep what the device has")
          ->type_name("FLOW")
          ->check(CLI::IsMember({"keep", "none", "rtscts"}))
          ->capture_default_str()
          ->group(group);
  return set;
}

// Passes the rate on even when it is 0, unlike ApplySerialOptions. The flow control choice is not
// looked at here; PreparePort applies it to the device.
CommSettings LineSettings(const SerialOptions& line) {
  return CommSettings{line.baud, 8, ParityCodes().at(line.parity), StopBitCodes().at(line.stopBits),
                      0};
}

// Changes only what the options decide: a rate of 0 or a flow control of "keep" leaves the value
// already in `state`, so the caller must fill it first.
void ApplySerialOptions(const SerialOptions& line, SerialLineState* state) {
  if (line.baud != 0) state->baudRate = line.baud;
  state->byteSize = 8;
  state->parity = ParityCodes().at(line.parity);
  state->stopBits = StopBitCodes().at(line.stopBits);
  // Parity checking goes with the parity: off for "none", on for the other four.
  state->parityCheck = state->parity != 0 ? 1 : 0;
  if (line.flowControl != "keep") state->ctsFlow = line.flowControl == "rtscts" ? 1 : 0;
}

std::string PreparePort(const std::string& path, const SerialOptions& line) {
  if (std::string reason = CheckDevice(path); !reason.empty()) return reason;
  if (line.flowControl != "keep") {
    // CheckDevice has closed its own descriptor, so the device is opened afresh and can still fail
    // here.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return path + ": " + std::strerror(errno);
    SerialLineState state{};
    // The current state is read first and written back with one field changed, so the other
    // settings stay as the device has them. Both calls give 0 or an error number that strerror can
    // word.
    int err = bcsp_posix::TermiosGet(fd, &state);
    if (err == 0) {
      state.ctsFlow = line.flowControl == "rtscts" ? 1 : 0;
      err = bcsp_posix::TermiosSet(fd, state);
    }
    close(fd);
    if (err != 0) return path + ": cannot set the flow control: " + std::strerror(err);
  }
  // Done last, so a port refused above leaves the library's default settings untouched.
  const CommSettings settings = LineSettings(line);
  if (SetDefaultCommSettings(&settings) == nullptr) return "out of memory";
  return std::string();
}

std::string OpenFailure(const std::string& path, const SerialOptions& line, double elapsedMs) {
  // The 500 ms margin allows for an open that ends slightly early: a failure after 9600 ms is
  // reported as no SYNC answer, one after 40 ms as a refusal by the library.
  if (elapsedMs >= LINK_ESTABLISHMENT_MS - 500.0) {
    return "no answer to SYNC within 10 s at " + std::to_string(line.baud) + " baud, parity " +
           line.parity + ", " + FlowText(line) +
           ": check the baud rate, parity, flow control, wiring and power";
  }
  return path + ": the library could not open or configure the port (--verbose shows why)";
}

CLI::Validator InRange(double min, double max) {
  auto text = [](double v) {
    std::ostringstream out;
    // With the default precision of 6, 4000000 would be printed as 4e+06.
    out.precision(15);
    out << v;
    return out.str();
  };
  const std::string range = text(min) + " to " + text(max);
  const std::string between = text(min) + " and " + text(max);
  return CLI::Validator(
      [min, max, between](std::string& input) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(input.c_str(), &end);
        // Both ends of the range are allowed. Text left over, as in "115200x", is refused, and NaN
        // needs its own test because it compares false with both limits. CLI11 takes an empty
        // result as acceptance.
        if (input.empty() || *end != '\0' || errno == ERANGE || std::isnan(value) || value < min ||
            value > max) {
          return "must be between " + between + ", not \"" + input + "\"";
        }
        return std::string();
      },
      range);
}

std::string EnvironmentHelp() {
  return "Environment: BCSP_REGISTRY=FILE the registry file (bcsp config path); "
         "BCSP_DEBUG=stderr|syslog|off where the library's diagnostics go (off in this program "
         "unless --verbose or BCSP_DEBUG is set).\n";
}

// Fills lines greedily, word by word. Newlines in `text` are kept, so "\n\n" still separates
// paragraphs, while runs of spaces shrink to one.
std::string Wrapped(const std::string& text, size_t width) {
  std::string out;
  size_t column = 0;
  std::string word;
  for (size_t at = 0; at < text.size();) {
    const size_t space = text.find_first_of(" \n", at);
    const size_t end = space == std::string::npos ? text.size() : space;
    if (end > at) {
      word = text.substr(at, end - at);
      // The 1 is the joining space: at width 72 and column 66 a word of 5 letters ends exactly at
      // 72 and stays, one of 6 goes to the next line. A word longer than the width is not cut but
      // gets a line of its own.
      if (column != 0 && column + 1 + word.size() > width) {
        out += '\n';
        column = 0;
      } else if (column != 0) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
    }
    if (end < text.size() && text[end] == '\n') {
      out += '\n';
      column = 0;
    }
    // Steps over the separator; after the last word this passes the end of the text and ends the
    // loop.
    at = end + 1;
  }
  return out;
}

// Must run before anything is written to stdout, as setvbuf requires.
void LineBufferedOutput() {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

StopSignals::StopSignals(std::function<void(int)> onStop) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&set, s);
  // Blocking comes before the signalfd, since an unblocked signal would take its usual effect
  // instead of waiting to be read.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  // Kept off 0, 1 and 2: with a standard stream closed, output must not reach these.
  signalFd_ = bcsp_posix::KeepAboveStdio(signalfd(-1, &set, SFD_CLOEXEC));
  if (pipe2(wake_, O_CLOEXEC) == 0) {
    wake_[0] = bcsp_posix::KeepAboveStdio(wake_[0]);
    wake_[1] = bcsp_posix::KeepAboveStdio(wake_[1]);
  }
  // Without all three descriptors there is no watch: the signals get their usual effect back and
  // no thread starts, which Watching() reports. Whatever was opened is closed by the destructor.
  if (signalFd_ < 0 || wake_[0] < 0 || wake_[1] < 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  // Started last, because Main reads wake_ without a lock and the descriptors must not change
  // until the thread is joined.
  thread_ = std::thread(&StopSignals::Main, this, signalFd_, std::move(onStop));
}

// Must not run inside onStop, which is called on the watching thread: a thread cannot join itself.
StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The join comes before the closes, as Main may still be polling these descriptors.
    thread_.join();
  }
  for (int fd : {wake_[0], wake_[1], signalFd_}) {
    if (fd >= 0) close(fd);
  }
  // A signal that came after the stop was taken stays pending and ends the process now, as
  // it would have without this watch; so the signals stay blocked once one was taken.
  if (signal_.load() != 0) return;
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&set, s);
  // Affects only the calling thread's mask, so the object should be destroyed in the thread that
  // constructed it.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopSignals::Main(int signals, std::function<void(int)> onStop) {
  struct stat out {};
  // A pipe's or socket's write end reports POLLERR or POLLHUP once its reader is gone.
  bool watchOutput =
      fstat(STDOUT_FILENO, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode));
  bool stopped = false;
  for (;;) {
    // Standard output asks for no events because poll reports POLLERR and POLLHUP regardless. Its
    // entry is last so that a count of 2 leaves it out.
    pollfd fds[3] = {{signals, POLLIN, 0}, {wake_[0], POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (poll(fds, watchOutput ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the others, so once the destructor's byte is seen no further callback is made,
    // even with a signal waiting.
    if (fds[1].revents != 0) return;
    if (watchOutput && (fds[2].revents & (POLLERR | POLLHUP)) != 0) {
      // The condition is permanent, and poll would otherwise return at once every time round the
      // loop.
      watchOutput = false;
      outputGone_ = true;
      // `stopped` is shared with the signal branch, so onStop runs at most once, whichever cause
      // comes first.
      if (!std::exchange(stopped, true)) onStop(0);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // The exchange stores a signal only while signal_ is still 0. One that arrives after the
    // output went away is thus still recorded for Signal(), but does not call onStop again.
    int expected = 0;
    // Later signals are taken and dropped: the stop is already under way.
    if (signal_.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo)) &&
        !std::exchange(stopped, true)) {
      onStop(static_cast<int>(info.ssi_signo));
    }
  }
}

// SIGINT (2) gives 130 and SIGTERM (15) gives 143.
int SignalExitStatus(int signal) {
  return 128 + signal;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

// Any value already in the environment wins, even an empty one, since only an unset variable gives
// nullptr.
void QuietLibrary(bool verbose) {
  if (!verbose && std::getenv("BCSP_DEBUG") == nullptr) setenv("BCSP_DEBUG", "off", 1);
}

std::string VersionText() {
  return std::string("bcsp ") + BCSP_PROGRAM_VERSION + ", libbcsp " + BcspVersion();
}

// The table keeps a plain pointer to a subcommand that `app` owns, so `app` must outlive the
// table's use.
CLI::App* CommandTable::Add(CLI::App& app, const std::string& name, const std::string& description,
                            std::function<int()> run) {
  CLI::App* command = app.add_subcommand(name, description);
  commands_.emplace_back(command, std::move(run));
  return command;
}

// Meaningful only after parsing, which marks the chosen subcommand; the first marked one in order
// of registration is run.
int CommandTable::Run() const {
  for (const auto& [command, run] : commands_) {
    if (command->parsed()) return run();
  }
  return EXIT_USAGE_ERROR;
}

namespace {
// Parsing writes here through the reference given to add_flag, so Globals() shows the user's
// choice only afterwards.
GlobalOptions globals;
}  // namespace

const GlobalOptions& Globals() {
  return globals;
}

void AddGlobalOptions(CLI::App& app) {
  app.add_flag("--verbose", globals.verbose, "Show the library's own diagnostic lines too");
  // Global options may also follow the subcommand's name.
  app.fallthrough();
}

void AddVersionCommand(CLI::App& app, CommandTable& table) {
  table.Add(app, "version", "Print the program and library versions", [] {
    std::printf("%s\n", VersionText().c_str());
    return 0;
  });
}

// The opcode goes low byte first: 0x0C03 without parameters becomes 01 03 0C 00. The length field
// is one byte, which holds up to 255.
std::vector<uint8_t> HciCommand(uint16_t opcode, const std::vector<uint8_t>& params) {
  std::vector<uint8_t> packet;
  packet.reserve(4 + params.size());
  packet.push_back(1);
  packet.push_back(static_cast<uint8_t>(opcode & 0xFF));
  packet.push_back(static_cast<uint8_t>(opcode >> 8));
  packet.push_back(static_cast<uint8_t>(params.size()));
  for (uint8_t b : params)
    packet.push_back(b);
  return packet;
}

std::optional<ReceivedPacket> Transact(const std::vector<uint8_t>& command,
                                       std::chrono::milliseconds timeout, int32_t* sent) {
  HostSession& host = HostSession::Get();
  // Reads the opcode back from bytes 1 and 2, low byte first; a packet too short to hold one
  // counts as opcode 0.
  const uint16_t opcode =
      command.size() >= 3 ? static_cast<uint16_t>(command[1] | (command[2] << 8)) : 0;
  int32_t result = host.Send(command);
  // Stored before the wait, so the caller can tell a failed send (0, no waiting at all) from a
  // missing answer.
  if (sent != nullptr) *sent = result;
  if (result == 0) return std::nullopt;
  return host.WaitPacket(
      [opcode](const ReceivedPacket& p) {
        // Only packets of type 4, HCI events, can answer; the type byte is dropped before
        // decoding. Matching the opcode as well keeps the answer to another command from being
        // taken for this one.
        if (p.bytes.empty() || p.bytes[0] != 4) return false;
        DecodedEvent d = DecodeEvent(p.bytes.data() + 1, p.bytes.size() - 1);
        return d.answersCommand && d.opcode == opcode;
      },
      timeout);
}

// Keeps fractions of a millisecond and is negative when `to` is before `from`.
double Ms(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace bcsp_tools

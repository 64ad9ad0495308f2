// What every subcommand of the bcsp program shares: the exit codes, the one-line error
// style, the device check made before the library opens a port, and the numeric options
// with their real ranges.
//
// Style: a failure is one line on stderr, "bcsp <subcommand>: <reason>", exit status 1 for
// a runtime failure and 2 for a usage error. Options name their value with a placeholder
// (DEVICE, FILE, RATE, SECONDS, N) and show their default in --help.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "bcsp/bcsp.h"

struct SerialLineState;  // the platform seam's line state (support/platform.h)

namespace bcsp_tools {

constexpr int EXIT_RUNTIME_FAILURE = 1;
constexpr int EXIT_USAGE_ERROR = 2;

// The baud rates every subcommand accepts.
constexpr uint32_t MIN_BAUD = 1;
constexpr uint32_t MAX_BAUD = 4'000'000;

// The longest device path OpenCommPort takes.
constexpr size_t MAX_DEVICE_PATH = 255;

// "bcsp <what>: <reason>" on stderr; returns EXIT_RUNTIME_FAILURE.
int Fail(const std::string& what, const std::string& reason);
// The same line for a usage error; returns EXIT_USAGE_ERROR.
int UsageError(const std::string& what, const std::string& reason);

// Checks that `path` names a serial device this process can open for itself now. Empty when
// it can; otherwise one reason, naming the path: "no such device", "not a terminal device",
// "busy (held by process PID NAME)", "permission denied", "name too long". The device is
// opened and closed again (without becoming the controlling terminal), nothing else.
std::string CheckDevice(const std::string& path);

// The serial line options of every subcommand that opens a port (hci, bccmd, bridge,
// emulate --port). The library sets rate, parity and stop bits at its open and keeps the
// device's RTS/CTS setting, so flow control is set on the device beforehand ("keep" leaves
// it as the device has it, which may be what an earlier run set).
struct SerialOptions {
  uint32_t baud = 115200;
  std::string parity = "none";       // none, odd, even, mark, space
  std::string stopBits = "1";        // 1, 1.5, 2
  std::string flowControl = "keep";  // keep, none, rtscts
};

struct SerialOptionSet {
  CLI::Option* baud;
  CLI::Option* parity;
  CLI::Option* stopBits;
  CLI::Option* flowControl;
};

// Adds --baud RATE, --parity, --stop-bits and --flow-control in one "Serial line" group.
// `minBaud` is 0 where 0 has a meaning of its own (emulate: an unpaced line).
SerialOptionSet AddSerialOptions(CLI::App* command, SerialOptions* options,
                                 const std::string& baudDescription, uint32_t minBaud = MIN_BAUD);

// The line settings the library is given (8 data bits); the options were checked at parsing.
CommSettings LineSettings(const SerialOptions& line);
// Fills `state` (read from the device) with the options' framing and flow control, and the
// rate unless it is 0.
void ApplySerialOptions(const SerialOptions& line, SerialLineState* state);

// What every port-opening subcommand does before OpenCommPort: CheckDevice, the flow
// control asked for set on the device, and the line settings handed to the library. Empty
// when the port may be opened; otherwise one reason.
std::string PreparePort(const std::string& path, const SerialOptions& line);

// The reason OpenCommPort failed on a device that passed CheckDevice: no answer to SYNC when
// the open took the link's whole establishment time (naming rate, parity and flow control),
// else a refusal by the library.
std::string OpenFailure(const std::string& path, const SerialOptions& line, double elapsedMs);

// SIGINT, SIGTERM and SIGHUP as a request to stop, for runs that must end as a normal end
// does (output flushed, port closed through the library). Construct before any thread is
// started: the signals are blocked in the constructing thread, so in every thread it starts
// afterwards, and a thread of this object's own waits for them and calls `onStop` once, with
// the first signal, or with 0 when standard output is a pipe or socket whose reader went away
// (a run that prints nothing for a while would not learn of it from a failed write). The
// destructor ends that thread and unblocks the signals.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(int)> onStop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the signals could not be watched (they keep their usual effect then).
  bool Watching() const { return thread_.joinable(); }
  // The first signal that came, 0 while none has.
  int Signal() const { return signal_.load(); }
  // Standard output's reader went away.
  bool OutputGone() const { return outputGone_.load(); }

 private:
  void Main(int signals, std::function<void(int)> onStop);

  std::atomic<int> signal_{0};
  std::atomic<bool> outputGone_{false};
  int wake_[2] = {-1, -1};
  int signalFd_ = -1;
  std::thread thread_;
};

// The exit status after a stop signal, as a shell reports a process it killed: 128 + N.
int SignalExitStatus(int signal);
// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
std::string SignalName(int signal);

// A range check with a short message ("must be between 1 and 4000000"), for integer and
// floating options alike.
CLI::Validator InRange(double min, double max);

// The help paragraph on the environment variables the program reads.
std::string EnvironmentHelp();

// `text` with its paragraphs (split at "\n\n") filled to `width` columns, for help footers
// that must read well in a terminal and in the manual page made from them.
std::string Wrapped(const std::string& text, size_t width = 72);

// Makes stdout line-buffered, so that a pipe or a file sees each line as it is printed.
void LineBufferedOutput();

// Unless `verbose` or BCSP_DEBUG is set by the user, turns the library's own diagnostic
// lines off: the program checks and reports on its own. Call before the first library call.
void QuietLibrary(bool verbose);

// The registry file the library reads (config.cpp, mirroring the POSIX backend's choice);
// `why` (may be nullptr) receives the reason it is that file. Empty when none can be found.
std::string RegistryPath(std::string* why);
// One warning line on stderr ("bcsp <what>: warning: ...") for each registry value the
// library will not use as written (unparsable, too long, out of range). Reads only.
void WarnAboutRegistry(const std::string& what);

// "bcsp X.Y.Z, libbcsp X.Y.Z".
std::string VersionText();

}  // namespace bcsp_tools

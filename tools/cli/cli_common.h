// What every subcommand of the bcsp program shares: the exit codes, the one-line error
// style, the device check made before the library opens a port, and the numeric options
// with their real ranges.
//
// Style: a failure is one line on stderr, "bcsp <subcommand>: <reason>", exit status 1 for
// a runtime failure and 2 for a usage error. Options name their value with a placeholder
// (DEVICE, FILE, RATE, SECONDS, N) and show their default in --help.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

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

// The reason OpenCommPort failed on a device that passed CheckDevice: no answer to SYNC when
// the open took the link's whole establishment time, else a refusal by the library.
std::string OpenFailure(const std::string& path, uint32_t baud, double elapsedMs);

// A range check with a short message ("must be between 1 and 4000000"), for integer and
// floating options alike.
CLI::Validator InRange(double min, double max);

// Adds --baud RATE with the range every subcommand shares.
CLI::Option* AddBaudOption(CLI::App* command, uint32_t* baud, const std::string& description);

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

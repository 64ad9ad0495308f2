// What a user sees when the input is wrong: each kind of device, each numeric option, the
// raw and cmd hex forms, the config actions. One line on stderr, exit status 1 for a runtime
// failure and 2 for a usage error.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "port/settings.h"

namespace {

// Runs the bcsp program through the shell and compares its exit status, standard output and
// standard error with what a user should see. RunBcsp is the common path: it builds the command
// line, waits for the end and returns a CliRun, which ExpectOneLine holds against a BadInput for
// the error cases. Rejected arguments come from one parameterized table, while devices that are
// busy or locked get a pseudo-terminal of their own. The configuration tests write or remove a
// registry file first, run config actions on it, then look at the output or read the file back.
// Files in BCSP_TEST_DIR outlive a run, so steps that share a registry name depend on their order.
struct CliRun {
  // Stays -1 for a run that did not exit normally; a real exit status is 0 to 255, so no expected
  // value can match it by accident.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so callers that
// need content must check for it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program with `args` (shell words), its registry file in the build tree (or where
// an absolute `registry` says), for at most 60 s (then the exit code is 124).
CliRun RunBcsp(const std::string& args, const std::string& registry = "cli_errors_registry.reg") {
  const std::string dir = BCSP_TEST_DIR;
  // The process id keeps test processes that run side by side in the same build tree from
  // overwriting each other's output. Within one process the runs follow one another and reuse the
  // two names.
  const std::string out = dir + "/cli_errors_" + std::to_string(getpid()) + ".out";
  const std::string err = dir + "/cli_errors_" + std::to_string(getpid()) + ".err";
  // Only the first character decides: "/tmp/x.reg" is taken as it is, "a.reg" becomes a file in
  // the build tree. Tests that write a registry file themselves must add the same directory in
  // front.
  const std::string path = registry[0] == '/' ? registry : dir + "/" + registry;
  // BCSP_DEBUG is removed so that the caller's environment cannot add lines to the output. The
  // paths stand in single quotes, but args goes in bare: the shell splits it and handles its
  // quotes and backslashes, so an argument with a blank in it needs quotes of its own.
  const std::string command = "env -u BCSP_DEBUG BCSP_REGISTRY='" + path + "' timeout 60 '" +
                              BCSP_CLI_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  CliRun run;
  // std::system returns a wait status, not the exit status: on Linux an exit with 2 arrives as
  // 512, and WEXITSTATUS turns it back into 2.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = Slurp(out);
  run.err = Slurp(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

// One rejected command line and what it must produce. Tests outside the table fill in only the
// last two fields and leave name and args empty, because ExpectOneLine uses args just for its
// failure messages.
struct BadInput {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  // Shell words, passed on unquoted by RunBcsp; this is why the regular file's path carries single
  // quotes in its row.
  std::string args;
  int exitCode;
  std::string error;  // regular expression for the whole stderr line, without its newline
};

// Turns literal text into a regular expression that matches just that text, by putting a backslash
// before each special character: "a (b)" becomes "a \(b\)". Text that is already a pattern must
// not pass through here, or its ".*" would be matched as a dot and a star.
std::string Escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement, $& stands for the matched character and the backslash before it is copied
  // as it is.
  return std::regex_replace(text, special, R"(\$&)");
}

// Checks the status, the shape of the error output and its text. The ASSERT ends only this
// function, so a caller still goes on to its own cleanup.
void ExpectOneLine(const CliRun& run, const BadInput& c) {
  EXPECT_EQ(run.exitCode, c.exitCode) << c.args << "\n" << run.err;
  // Must come before the newline check: on an empty string find gives npos and size() - 1 wraps
  // round to the same value, so that check would pass.
  ASSERT_FALSE(run.err.empty()) << c.args;
  // The first newline has to be the last character, which rejects both a second line and a last
  // line without its newline.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.args << ": not one line:\n" << run.err;
  const std::string line = run.err.substr(0, run.err.size() - 1);
  // regex_match needs the pattern to cover the whole line, not a part of it, so rows that leave
  // the end open finish with ".*".
  EXPECT_TRUE(std::regex_match(line, std::regex(c.error)))
      << c.args << "\n  got:      " << line << "\n  expected: " << c.error;
  // A limit on top of the pattern, since ".*" would let a message of any length through.
  EXPECT_LE(line.size(), 200u) << c.args;
}

// Adds no state of its own; it only gives the table's rows a type to be instantiated with.
class CliBadInput : public ::testing::TestWithParam<BadInput> {};

// Each row runs as a separate test, so one wrong message does not hide the others.
TEST_P(CliBadInput, OneLineAndItsExitStatus) {
  ExpectOneLine(RunBcsp(GetParam().args), GetParam());
}

// "/dev/" and 300 letters make 305 characters, the number the NameTooLong row expects in the
// message. Change one and the other must follow.
const std::string kLongPath = "/dev/" + std::string(300, 'x');
// Joined by the compiler, so BCSP_TEST_DIR has to be a string literal. The table's RegularFile row
// and the environment that creates the file both use this name.
const std::string kRegularFile = BCSP_TEST_DIR "/cli_errors_regular_file";
// For the subcommands that refuse 0, hci and bridge here. The emulate and demo rows spell out
// their own range because theirs starts at 0.
const std::string kBaudRange = "must be between 1 and 4000000";

// Builds the pattern for a usage error: Usage("hci", "--port is required") matches "bcsp hci:
// --port is required (see bcsp hci --help)". The message goes in unescaped so that it can hold
// ".*"; literal text with parentheses or dots in it has to go through Escape first.
std::string Usage(const std::string& sub, const std::string& message) {
  return "bcsp " + sub + ": " + message + " \\(see bcsp " + sub + " --help\\)";
}

// /dev/null is itself refused with status 1, as the DevNull row shows, so a row that names it and
// expects 2 also proves that the arguments are judged before the device. In RawTypedLengthMismatch
// the message counts 01 03 as the opcode: the length is then 10 hex, 16, and 02 00 are the 2 bytes
// given. In TunnelBeyondChannel15 the opcode bytes 00 FC are OGF 0x3F with OCF 0, and descriptor
// 17 hex is channel 23. C1 names channel 1, so its two top bits do not count.
INSTANTIATE_TEST_SUITE_P(
    Table, CliBadInput,
    ::testing::Values(
        // Devices.
        BadInput{"Missing", "hci --port /dev/bcsp-no-such-tty reset", 1,
                 "bcsp hci: /dev/bcsp-no-such-tty: no such device"},
        BadInput{"DevNull", "hci --port /dev/null reset", 1,
                 Escape("bcsp hci: /dev/null: not a terminal device (a character device that is "
                        "not a terminal)")},
        BadInput{"RegularFile", "hci --port '" + kRegularFile + "' reset", 1,
                 Escape("bcsp hci: " + kRegularFile + ": not a terminal device (a regular file)")},
        BadInput{"Directory", "hci --port /dev reset", 1,
                 Escape("bcsp hci: /dev: not a terminal device (a directory)")},
        BadInput{"NameTooLong", "hci --port " + kLongPath + " reset", 1,
                 Escape("bcsp hci: device name too long (305 characters, at most 255)")},
        BadInput{"EmulateMissing", "emulate --port /dev/bcsp-no-such-tty", 1,
                 "bcsp emulate: /dev/bcsp-no-such-tty: no such device"},
        BadInput{"EmulateDevNull", "emulate --port /dev/null", 1,
                 "bcsp emulate: /dev/null: not a terminal device .*"},
        // Numeric options.
        BadInput{"BaudZero", "hci --port /dev/null --baud 0 reset", 2,
                 Usage("hci", "--baud: " + kBaudRange + ", not \"0\"")},
        BadInput{"BaudTooHigh", "hci --port /dev/null --baud 1000000000 reset", 2,
                 Usage("hci", "--baud: " + kBaudRange + ", not \"1000000000\"")},
        BadInput{"BaudNotANumber", "hci --port /dev/null --baud fast reset", 2,
                 Usage("hci", "--baud: " + kBaudRange + ", not \"fast\"")},
        BadInput{"BaudNegative", "hci --port /dev/null --baud -5 reset", 2, "bcsp hci: .*--baud.*"},
        BadInput{"EmulateBaud", "emulate --baud 4000001", 2,
                 Usage("emulate", "--baud: must be between 0 and 4000000, not \"4000001\"")},
        BadInput{"DemoBaud", "demo --baud 5000000", 2,
                 Usage("demo", "--baud: must be between 0 and 4000000, not \"5000000\"")},
        BadInput{"DropRate", "emulate --drop 2", 2,
                 Usage("emulate", "--drop: must be between 0 and 1, not \"2\"")},
        BadInput{"CorruptRate", "emulate --corrupt -0.5", 2, "bcsp emulate: .*--corrupt.*"},
        BadInput{"RestartEvery", "emulate --restart-every 1e9", 2,
                 Usage("emulate", "--restart-every: must be between 0 and 4000000, not \"1e9\"")},
        BadInput{"TimeoutZero", "hci --port /dev/null --timeout-ms 0 reset", 2,
                 Usage("hci", "--timeout-ms: must be between 1 and 600000, not \"0\"")},
        BadInput{"ListenNegative", "hci --port /dev/null --listen=-1 reset", 2,
                 Usage("hci", "--listen: must be between 0 and 86400, not \"-1\"")},
        BadInput{"Parity", "hci --port /dev/null --parity odd2 reset", 2,
                 Usage("hci", "--parity: .*odd2.*")},
        // Command words and hex forms: refused before any device is looked at.
        BadInput{"UnknownCommand", "hci --port /dev/null frob", 2,
                 "bcsp hci: unknown command \"frob\" \\(.*\\)"},
        BadInput{"RawTooShort", "hci --port /dev/null raw 01 02", 2,
                 Escape("bcsp hci: raw needs [01] OPCODE-LOW OPCODE-HIGH LENGTH [PARAMS...]")},
        BadInput{"RawLengthMismatch", "hci --port /dev/null raw 03 10 01", 2,
                 Escape("bcsp hci: raw: parameter length 1 but 0 parameter byte(s) given")},
        BadInput{"RawTypedLengthMismatch", "hci --port /dev/null raw 01 03 10 02 00", 2,
                 Escape("bcsp hci: raw: parameter length 16 but 2 parameter byte(s) given")},
        BadInput{"RawNotHex", "hci --port /dev/null raw 03 1G 00", 2,
                 Escape("bcsp hci: raw: not a hex byte: \"1G\"")},
        BadInput{"RawOddDigits", "hci --port /dev/null raw 031000 0", 2,
                 Escape("bcsp hci: raw: odd number of hex digits in \"0\"")},
        BadInput{"CmdMissingOcf", "hci --port /dev/null cmd 0x04", 2,
                 Escape("bcsp hci: cmd needs OGF OCF [PARAMS...]")},
        BadInput{"CmdOgfRange", "hci --port /dev/null cmd 0x40 0x0001", 2,
                 Escape("bcsp hci: cmd: OGF must be hex 0x00 to 0x3F, not \"0x40\"")},
        BadInput{"CmdOcfRange", "hci --port /dev/null cmd 0x04 0x400", 2,
                 Escape("bcsp hci: cmd: OCF must be hex 0x000 to 0x3FF, not \"0x400\"")},
        BadInput{"NoSubcommand", "", 2, Escape("bcsp: A subcommand is required (see bcsp --help)")},
        BadInput{"OnlyAGlobalOption", "--verbose", 2,
                 Escape("bcsp: A subcommand is required (see bcsp --help)")},
        BadInput{"UnknownSubcommand", "hcii --port /dev/null reset", 2,
                 Escape("bcsp: unknown subcommand \"hcii\" (demo, emulate, hci, config, version, "
                        "bccmd, bridge; see bcsp --help)")},
        BadInput{"UnknownSubcommandAfterAGlobalOption", "--verbose frob", 2,
                 "bcsp: unknown subcommand \"frob\" \\(.*; see bcsp --help\\)"},
        BadInput{"MissingPort", "hci reset", 2, Usage("hci", "--port is required")},
        // The external controller's name is checked as the options are read.
        BadInput{"EmulateControllerScheme", "emulate --controller bt:hci0", 2,
                 Usage("emulate", Escape("--controller: unknown controller \"bt:hci0\" "
                                         "(h4:unix:PATH, h4:tcp:HOST:PORT or h4:DEVICE)"))},
        BadInput{"EmulateControllerTransport", "emulate --controller h4:udp:1", 2,
                 Usage("emulate", "--controller: .*udp:1.*")},
        // The serial group, the same on every subcommand that opens a port.
        BadInput{"FlowControl", "hci --port /dev/null --flow-control xon reset", 2,
                 Usage("hci", "--flow-control: .*xon.*")},
        BadInput{"BccmdParity", "bccmd --port /dev/null --parity 7 buildid", 2,
                 Usage("bccmd", "--parity: .*7.*")},
        BadInput{"BridgeStopBits", "bridge --port /dev/null --h4 pty --stop-bits 3", 2,
                 Usage("bridge", "--stop-bits: .*3.*")},
        BadInput{"BridgeTransport", "bridge --port /dev/null --h4 udp:1", 2,
                 Usage("bridge", "--h4: unknown transport \"udp:1\" .*")},
        BadInput{"BridgeBaud", "bridge --port /dev/null --h4 pty --baud 0", 2,
                 Usage("bridge", "--baud: " + kBaudRange + ", not \"0\"")},
        BadInput{"EmulateParityOnAPty", "emulate --parity odd", 2,
                 Usage("emulate", "--parity requires --port")},
        BadInput{"EmulateFlowControlOnAPty", "emulate --flow-control rtscts", 2,
                 Usage("emulate", "--flow-control requires --port")},
        // The vendor tunnel: what cannot carry a command is refused before any device is used.
        BadInput{"TunnelWithoutDescriptor", "hci --port /dev/null cmd 0x3f 0x0001", 2,
                 Escape("bcsp hci: vendor command (OGF 0x3F, OCF 0x000 to 0x0FF) needs a channel "
                        "descriptor as its first parameter byte: libbcsp sends the bytes after it "
                        "on that BCSP channel (02: BCCMD)")},
        BadInput{"TunnelOnTheAckChannel", "hci --port /dev/null cmd 0x3f 0x0000 00", 2,
                 Escape("bcsp hci: vendor command: channel descriptor 0x00 names BCSP channel 0 "
                        "(acknowledgements), which is the link's own and cannot carry a command "
                        "(2 to 15)")},
        BadInput{"TunnelOnLinkEstablishment", "hci --port /dev/null cmd 0x3f 0x0000 C1 00", 2,
                 "bcsp hci: vendor command: channel descriptor 0xC1 names BCSP channel 1 \\(link "
                 "establishment\\).*"},
        BadInput{"TunnelBeyondChannel15", "hci --port /dev/null raw 01 00 FC 02 17 00", 2,
                 Escape("bcsp hci: vendor command: channel descriptor 0x17 names channel 23, but "
                        "a BCSP header holds channels 0 to 15 (2 to 15)")},
        BadInput{"UnknownOption", "demo --bogus", 2, Usage("demo", ".*--bogus.*")},
        // Configuration.
        BadInput{"ConfigUnknownName", "config set Bogus 1", 2,
                 "bcsp config: unknown value \"Bogus\" \\(RxThread, FSMThread, .*\\)"},
        BadInput{"ConfigPriorityRange", "config set RxThread 256", 2,
                 Escape("bcsp config: RxThread must be a number from 0 to 255 (decimal or "
                        "0x...), not \"256\"")},
        BadInput{"ConfigNotANumber", "config set ReadTotalTimeoutConstant 10ms", 2,
                 "bcsp config: ReadTotalTimeoutConstant must be a number from 0 to 4294967295 "
                 ".*\"10ms\""},
        BadInput{"ConfigProfile", "config profile fast", 2,
                 Escape("bcsp config: unknown profile \"fast\" (default, low-latency)")},
        BadInput{"ConfigAction", "config frob", 2, Usage("config", "ACTION: .*frob.*")},
        BadInput{"ConfigSetArgs", "config set RxThread", 2,
                 Escape("bcsp config: usage: bcsp config set NAME VALUE")}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// Set up once for the table: the regular file it names.
class RegularFile : public ::testing::Environment {
 public:
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // first test starts. The file stays in the build tree afterwards and is rewritten by the next
  // run.
  void SetUp() override { std::ofstream(kRegularFile) << "not a tty\n"; }
};
// The variable exists for its initializer, which registers the environment before main runs.
// GoogleTest owns the object and deletes it, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RegularFile);

// A terminal held in exclusive mode by this process: busy, naming the holder.
TEST(CliDevice, BusyNamesTheProcessHoldingIt) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. O_CLOEXEC keeps
  // the descriptor out of the program started later, which leaves this process as the only holder.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  // The slave side cannot be opened until it is unlocked, so this must come before the open below.
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a buffer that its next call may overwrite; the string keeps a copy.
  const std::string slave = ptsname(master);
  const int held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Exclusive mode belongs to the terminal and makes later opens fail with EBUSY. The descriptor
  // has to stay open until the program has run.
  ASSERT_EQ(ioctl(held, TIOCEXCL), 0);
  // The escaped part ends with the process id and a blank, so a longer number that starts with the
  // same digits does not match. What follows up to the closing parenthesis is left open.
  ExpectOneLine(
      RunBcsp("hci --port " + slave + " reset"),
      {"", "", 1,
       Escape("bcsp hci: " + slave + ": busy (held by process " + std::to_string(getpid()) + " ") +
           ".*\\)"});
  close(held);
  close(master);
}

TEST(CliDevice, PermissionDenied) {
  // Permission bits do not stop root, so the refusal this test waits for would not come.
  if (geteuid() == 0) GTEST_SKIP() << "root opens any device";
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  // Mode 0 refuses the owner as well. The change is possible because the slave belongs to this
  // user, and it needs no undoing: the device goes away when the master is closed.
  ASSERT_EQ(chmod(slave.c_str(), 0), 0);
  ExpectOneLine(RunBcsp("hci --port " + slave + " reset"),
                {"", "", 1, Escape("bcsp hci: " + slave + ": permission denied") + ".*"});
  close(master);
}

TEST(CliVersion, FlagAndSubcommandPrintBothVersions) {
  // Both spellings must give the same single line on standard output and nothing on standard
  // error.
  for (const char* args : {"--version", "version"}) {
    const CliRun run = RunBcsp(args);
    EXPECT_EQ(run.exitCode, 0) << args;
    // One macro supplies both numbers, so the program and the library must report the same
    // version.
    EXPECT_EQ(run.out, "bcsp " BCSP_VERSION ", libbcsp " BCSP_VERSION "\n") << args;
    EXPECT_EQ(run.err, "") << args;
  }
}

TEST(CliHelp, ShowsPlaceholdersDefaultsAndTheEnvironment) {
  const CliRun hci = RunBcsp("hci --help");
  EXPECT_EQ(hci.exitCode, 0);
  // Only fragments are compared, so the layout of the help may change as long as each fragment
  // stays unbroken on one line. "=115200" is the default shown for the baud rate.
  for (const char* text : {"--port DEVICE", "--baud RATE", "=115200", "--btsnoop FILE",
                           "--listen SECONDS", "BCSP_REGISTRY", "BCSP_DEBUG"}) {
    EXPECT_THAT(hci.out, ::testing::HasSubstr(text));
  }
  const CliRun emulate = RunBcsp("emulate --help");
  for (const char* text : {"--port DEVICE", "--drop RATE", "--restart-every SECONDS"})
    EXPECT_THAT(emulate.out, ::testing::HasSubstr(text));
}

// A registry file damaged by hand: what check reports, what show says the library uses.
TEST(CliConfig, CheckReportsDamageAndWhatTheLibraryUsesInstead) {
  const std::string registry = "cli_config_damaged.reg";
  std::ofstream(std::string(BCSP_TEST_DIR) + "/" + registry)
      << "Windows Registry Editor Version 5.00\n"
         "\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout]\n"
         "\"ReadIntervalTimeout\"=dword:00000005\n"
         "\"ReadTotalTimeoutConstant\"=dword:1000ms\n"
         "this line is damaged\n"
         "\"ReadTotalTimeoutConstnat\"=dword:00000010\n"
         "\"WriteTotalTimeoutConstant\"=hex:01,02,03,04,05\n"
         "\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Priority]\n"
         "\"RxThread\"=dword:0000012c\n"
         "\"FSMThread\"=dword:00000020\n"
         "\"FSMThread\"=dword:00000021\n";
  const CliRun check = RunBcsp("config check", registry);
  EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
  EXPECT_THAT(check.out, ::testing::HasSubstr(": 6 problem(s)\n"
                                              "  line 5: Timeout\\ReadTotalTimeoutConstant "
                                              "\"dword:1000ms\" does not parse: the library uses "
                                              "1000 and writes it over the line at the next open\n"
                                              "  line 6: cannot be used (not \"Name\"=dword:"
                                              "XXXXXXXX): \"this line is damaged\"\n"
                                              "  line 7: unknown value "
                                              "\"ReadTotalTimeoutConstnat\", not read by the "
                                              "library\n"
                                              "  line 8: Timeout\\WriteTotalTimeoutConstant more "
                                              "than 4 bytes of data: the library uses 1000 and "
                                              "writes it over the line at the next open\n"
                                              "  line 11: Priority\\RxThread 300 is out of range 0 "
                                              "to 255: the Rx thread keeps the default "
                                              "scheduling\n"
                                              "  line 12: Priority\\FSMThread is set again on "
                                              "line 13, which the library reads\n"));

  const CliRun show = RunBcsp("config show", registry);
  EXPECT_EQ(show.exitCode, 0);
  EXPECT_TRUE(std::regex_search(
      show.out, std::regex(R"(Timeout\\ReadIntervalTimeout +5 \(0x00000005\) +file, line 4\n)")))
      << show.out;
  EXPECT_TRUE(std::regex_search(
      show.out,
      std::regex(
          R"(Timeout\\ReadTotalTimeoutConstant +1000 \(0x000003E8\) +default \("dword:1000ms" does not parse)")))
      << show.out;
  // A value that is absent is reported as missing, which is a different reason from the one for a
  // line that does not parse.
  EXPECT_TRUE(std::regex_search(
      show.out,
      std::regex(R"(Timeout\\ReadTotalTimeoutMultiplier +0 \(0x00000000\) +default \(missing)")))
      << show.out;
  EXPECT_TRUE(std::regex_search(
      show.out, std::regex(R"(Priority\\FSMThread +33 \(0x00000021\) +file, line 13\n)")))
      << show.out;
}

TEST(CliConfig, ProfilesWriteTheFiveTimeouts) {
  const std::string registry = "cli_config_profile.reg";
  // Removes what an earlier run left, so that the first profile starts without a file.
  std::remove((std::string(BCSP_TEST_DIR) + "/" + registry).c_str());
  struct Profile {
    const char* name;
    // In the order of the names array below, as the eight hex digits the file holds: 000003e8 is
    // 1000 and ffffffff is the largest 32-bit value.
    const char* values[5];
  } profiles[] = {
      {"low-latency", {"ffffffff", "ffffffff", "000003e8", "00000000", "000003e8"}},
      {"default", {"00000001", "00000000", "000003e8", "00000000", "000003e8"}},
  };
  const char* names[] = {"ReadIntervalTimeout", "ReadTotalTimeoutMultiplier",
                         "ReadTotalTimeoutConstant", "WriteTotalTimeoutMultiplier",
                         "WriteTotalTimeoutConstant"};
  // Both profiles go into the same file, so the second must replace what the first wrote:
  // ReadIntervalTimeout goes from ffffffff to 00000001.
  for (const Profile& p : profiles) {
    const CliRun run = RunBcsp(std::string("config profile ") + p.name, registry);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string file = Slurp(std::string(BCSP_TEST_DIR) + "/" + registry);
    for (int i = 0; i < 5; ++i) {
      // The quotes before and the newline after tie the match to a complete name and value.
      EXPECT_THAT(file, ::testing::HasSubstr("\"" + std::string(names[i]) +
                                             "\"=dword:" + p.values[i] + "\n"))
          << p.name << "\n"
          << file;
    }
    EXPECT_EQ(RunBcsp("config check", registry).exitCode, 0) << p.name;
  }
  // Four backslashes in the source are two for the shell, which passes on one, so the program gets
  // timeout\readtotaltimeoutconstant. The name is accepted with its section and in lower case but
  // stored in its usual spelling; 1F4 hex is 500.
  const CliRun set = RunBcsp("config set timeout\\\\readtotaltimeoutconstant 0x1F4", registry);
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_THAT(Slurp(std::string(BCSP_TEST_DIR) + "/" + registry),
              ::testing::HasSubstr("\"ReadTotalTimeoutConstant\"=dword:000001f4\n"));
}

// Files the library ignores: the program says so at once, and nothing is read from them.
TEST(CliConfig, FilesTheLibraryIgnoresAreReportedAsIgnored) {
  // An array and not a pointer to a literal, because mkdtemp writes the real name over the X
  // characters.
  char pattern[] = "/tmp/bcsp-cli-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // A plain open of a FIFO for reading waits for a writer. None comes here, so a program that
  // tried it would hang until the time limit and end with 124.
  ASSERT_EQ(mkfifo((dir + "/fifo.reg").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/directory.reg").c_str(), 0700), 0);
  {
    // The inner block closes the stream, so that the file has its full size before the program
    // looks at it.
    std::ofstream big(dir + "/big.reg", std::ios::binary);
    big << "Windows Registry Editor Version 5.00\n";
    // 1 << 20 is 1048576, the limit named in the expected reason; this many newlines exceed it by
    // one even without the header.
    big << std::string((1 << 20) + 1, '\n');
  }
  struct Ignored {
    std::string path;
    // Must be the text the program puts in parentheses, since it is searched for in the output of
    // show and in the error from set.
    const char* reason;
  } const cases[] = {
      {dir + "/fifo.reg", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/dev/urandom", "not a regular file"},
      {dir + "/directory.reg", "not a regular file"},
      {dir + "/big.reg", "larger than 1048576 bytes"},
  };
  // The three actions treat an ignored file differently: show still succeeds and lists defaults,
  // check ends with 1, and set refuses with 1 because the library would not read what it wrote.
  for (const Ignored& c : cases) {
    const std::string ignored = std::string("ignored by the library (") + c.reason + ")";
    const CliRun show = RunBcsp("config show", c.path);
    EXPECT_EQ(show.exitCode, 0) << c.path << show.err;
    EXPECT_THAT(show.out, ::testing::HasSubstr(ignored)) << c.path;
    EXPECT_THAT(show.out, ::testing::HasSubstr("default (the file is ignored)")) << c.path;
    const CliRun check = RunBcsp("config check", c.path);
    EXPECT_EQ(check.exitCode, 1) << c.path << check.err;
    EXPECT_THAT(check.out, ::testing::HasSubstr(ignored)) << c.path;
    if (c.path[0] == '/' && c.path.rfind("/dev/", 0) == 0) continue;  // no lock file in /dev
    const CliRun set = RunBcsp("config set RxThread 5", c.path);
    EXPECT_EQ(set.exitCode, 1) << c.path;
    EXPECT_THAT(set.err, ::testing::HasSubstr(": the file is ignored by the library (" +
                                              std::string(c.reason) + ")"))
        << c.path;
  }
  // The loop has already tried a set on the FIFO, so a lock file made before the refusal would be
  // found here.
  EXPECT_FALSE(std::filesystem::exists(dir + "/fifo.reg.lock")) << "a lock file beside a FIFO";
  std::string command = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

struct AgreeCase {
  const char* name;
  // Written in binary mode, so carriage returns and the zero bytes of UTF-16 reach the program
  // unchanged.
  std::string file;  // bytes of the registry file
  // A result of 100 means that no RxThread was taken from the file: it is the value the variable
  // is given before the read.
  uint32_t rx;       // what an open reads for RxThread
};

// Writes the byte order mark FF FE and then each character followed by a zero byte, which is
// UTF-16 in little-endian order: "R" becomes 52 00. This holds for ASCII text only.
std::string Utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// What `config show` prints is what an open reads, for files the program once read its own way.
TEST(CliConfig, ShowReadsTheFileAsAnOpenDoes) {
  const std::string priority =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Priority]";
  // Ends right after the Priority key line, so what a case adds belongs to that key unless it
  // brings a key line of its own.
  const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n" + priority + "\r\n";
  // The continued hex data 07,00 is 7 with the low byte first. In the last two cases a key line
  // without its bracket, or one that deletes a key, ends the Priority section, so the RxThread
  // line after it must not count.
  const AgreeCase cases[] = {
      {"Utf16AsRegeditExports", Utf16(head + "\"RxThread\"=dword:00000007\r\n"), 7},
      {"BlankBeforeTheEqualsSign", head + "\"RxThread\" = dword:00000007\r\n", 7},
      {"ContinuedData", head + "\"RxThread\"=hex:07,\\\r\n  00\r\n", 7},
      {"AfterAKeyLineWithoutItsBracket",
       head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X\r\n"
              "\"RxThread\"=dword:00000007\r\n",
       100},
      {"AfterADeletedKey",
       head + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n"
              "\"RxThread\"=dword:00000007\r\n",
       100},
  };
  char pattern[] = "/tmp/bcsp-cli-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string file = std::string(pattern) + "/registry.reg";
  for (const AgreeCase& c : cases) {
    // Truncates the file, so nothing of the previous case is left, and closes it before the
    // program starts.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
    const CliRun show = RunBcsp("config show", file);
    EXPECT_EQ(show.exitCode, 0) << c.name << show.err;
    const std::regex shown(R"(Priority\\RxThread +([0-9]+) )");
    std::smatch m;
    // An ASSERT, because the number is taken from the match on the next line and would not be
    // there without one.
    ASSERT_TRUE(std::regex_search(show.out, m, shown)) << c.name << show.out;
    EXPECT_EQ(std::stoul(m[1]), c.rx) << c.name << "\n" << show.out;

    // The second reader runs inside this process and finds the file through the environment. The
    // program started above did not need this, since RunBcsp sets the variable for it.
    setenv("BCSP_REGISTRY", file.c_str(), 1);
    PortTimeouts timeouts = DefaultPortTimeouts();
    int32_t rx = 100;
    int32_t fsm = 100;
    // The same result is required for all the cases, also for those where no RxThread is taken.
    ASSERT_EQ(ReadRegistryConfig(&timeouts, &rx, &fsm), 1);
    unsetenv("BCSP_REGISTRY");
    EXPECT_EQ(static_cast<uint32_t>(rx), c.rx) << c.name << ": the library reads otherwise";
  }
  std::string command = "rm -rf '" + std::string(pattern) + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// A hostile file's escape sequences reach the terminal as text, not as commands.
TEST(CliConfig, FileTextIsPrintedWithControlCharactersEscaped) {
  const std::string registry = "cli_config_escapes.reg";
  // A hex escape in C++ runs on as long as hex digits follow. The blank after \x07 therefore
  // matters: without it the d and a of "damaged" would become part of the number.
  std::ofstream(std::string(BCSP_TEST_DIR) + "/" + registry, std::ios::binary)
      << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout]\n"
         "\"\x1b[2J\"=dword:00000001\n"
         "\x1b]0;owned\x07 damaged\n"
         "\"ReadIntervalTimeout\"=dword:\x1b[31m\n";
  const CliRun check = RunBcsp("config check", registry);
  EXPECT_EQ(check.exitCode, 1) << check.err;
  EXPECT_EQ(check.out.find('\x1b'), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find('\x07'), std::string::npos) << check.out;
  // The doubled backslash looks for the four visible characters \x1B, not for the control byte
  // itself. This and the next two checks cover a value name, an unusable line and a value's data.
  EXPECT_THAT(check.out, ::testing::HasSubstr("unknown value \"\\x1B[2J\""));
  EXPECT_THAT(check.out, ::testing::HasSubstr("\"\\x1B]0;owned\\x07 damaged\""));
  EXPECT_THAT(check.out, ::testing::HasSubstr("\"dword:\\x1B[31m\" does not parse"));
  // show quotes data that does not parse as the reason for a default, so it has to escape file
  // text as well.
  const CliRun show = RunBcsp("config show", registry);
  EXPECT_EQ(show.out.find('\x1b'), std::string::npos) << show.out;
}

// The help says decimal or 0x: a leading zero does not make a number octal.
TEST(CliConfig, NumbersAreDecimalOrHex) {
  const std::string registry = "cli_config_numbers.reg";
  std::remove((std::string(BCSP_TEST_DIR) + "/" + registry).c_str());
  // 010 is stored as 0a, which is ten; read as octal it would be 8. The prefix and the digits may
  // be in either case.
  const std::pair<const char*, const char*> cases[] = {
      {"010", "0000000a"}, {"0x10", "00000010"}, {"0X1f", "0000001f"}, {"0", "00000000"}};
  // All cases write the same value in the same file, so each one also checks that the previous
  // number was replaced.
  for (const auto& [typed, stored] : cases) {
    const CliRun set = RunBcsp(std::string("config set RxThread ") + typed, registry);
    EXPECT_EQ(set.exitCode, 0) << typed << set.err;
    EXPECT_THAT(Slurp(std::string(BCSP_TEST_DIR) + "/" + registry),
                ::testing::HasSubstr(std::string("\"RxThread\"=dword:") + stored + "\n"))
        << typed;
  }
  // Covers a prefix without digits, an exponent, a leading blank, trailing letters and an octal
  // prefix. The single quotes keep the blank in " 5" as part of the argument, where the shell
  // would otherwise drop it.
  for (const char* bad : {"0x", "1e3", " 5", "08x", "0o7"})
    EXPECT_EQ(RunBcsp(std::string("config set RxThread '") + bad + "'", registry).exitCode, 2)
        << bad;
}

// The adaptive retransmission switch: set takes 0 or 1, show names its source, check flags
// another value (which the library reads as on).
TEST(CliConfig, AdaptiveAckTimeoutIsAValueOfItsOwn) {
  const std::string registry = "cli_config_adaptive.reg";
  std::remove((std::string(BCSP_TEST_DIR) + "/" + registry).c_str());
  // Tried while no file exists, so the refusal depends on the typed value alone.
  EXPECT_EQ(RunBcsp("config set AdaptiveAckTimeout 2", registry).exitCode, 2);
  ASSERT_EQ(RunBcsp("config set AdaptiveAckTimeout 1", registry).exitCode, 0);
  EXPECT_THAT(Slurp(std::string(BCSP_TEST_DIR) + "/" + registry),
              ::testing::HasSubstr("\"AdaptiveAckTimeout\"=dword:00000001\n"));
  // The line number is left open because the program, not this test, lays out the file it creates.
  EXPECT_TRUE(std::regex_search(
      RunBcsp("config show", registry).out,
      std::regex(R"(Timeout\\AdaptiveAckTimeout +1 \(0x00000001\) +file, line \d+\n)")));
  // set refuses such a value, so the line is added by hand. It has no key line of its own and
  // falls under the last key in the file; the report below expects that to be Timeout.
  std::ofstream(std::string(BCSP_TEST_DIR) + "/" + registry, std::ios::app)
      << "\"AdaptiveAckTimeout\"=dword:00000005\n";
  const CliRun check = RunBcsp("config check", registry);
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_THAT(check.out,
              ::testing::HasSubstr("Timeout\\AdaptiveAckTimeout 5 is out of range 0 to 1"));
}

}  // namespace

// The Linux side of the serial tests under Wine (a native program; CTest runs it).
//
//   wine_com_driver --prefix DIR --com N --peer echo -- COMMAND...
//   wine_com_driver --prefix DIR --com N --peer emulator:BCSP [--expect-hci-commands K]
//                   -- COMMAND...
//
// Maps COMn of the private Wine prefix DIR (BCSP_WINEPREFIX in the environment overrides it,
// as for the build's wine/run) onto a pseudo-terminal and runs COMMAND (the build's wine/run
// and a Windows test program) with WINEPREFIX set; its exit status is the driver's. A prefix
// that is not made yet (no ready mark, as wine/run keeps it) is made first through COMMAND's
// first word, which wine/run serialises, so tests may start side by side.
//
// The mapping is the prefix's dosdevices/comN symlink to the pty's slave. Wine 8.0 looks the
// link up at each open, so a link made while the prefix's server runs counts at once, and
// mountmgr leaves links it did not make alone when the prefix starts (it rewrites only the
// com links of the host's serial ports, so N is best kept above those: 40 and up). The
// registry's HKLM\Software\Wine\Ports is read only as the prefix starts, which is why the
// link is used here.
//
// --peer echo: the driver holds the master side and writes back every byte it reads.
// --peer silent: the driver holds the master side and never reads it, so the line fills up.
// --peer emulator:BCSP: runs `BCSP emulate --trace` (the controller emulator on a pty of its
// own) and maps the pty it prints; a missing or empty BCSP skips the test (exit 77). After
// COMMAND ends the emulator is stopped with SIGINT and its output printed; with
// --expect-hci-commands the run fails unless the emulator counted K HCI commands from the
// host. The trace does not show a command's opcode, so the close's HCI_Reset is checked as
// the one command past those the test sends itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSkip = 77;  // CTest SKIP_RETURN_CODE

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "wine_com_driver: %s\n", what.c_str());
  std::exit(1);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs argv to its end; its exit status, or 128 + signal. A quiet program gets /dev/null for
// its standard streams.
int Run(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    if (quiet) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "wine_com_driver: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the test's command with its output passed on through a pipe of the driver's own,
// read until the command itself ends. Wine's background processes (services, explorer,
// winedevice), which the first Wine process of a server starts, inherit that output and
// live on with the server; had they the driver's own, ctest would wait for them to end.
int RunPassingOutput(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe failed");
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "wine_com_driver: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  close(fds[1]);
  char buffer[4096];
  int status = 0;
  bool ended = false;
  for (;;) {
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      fcntl(fds[0], F_SETFL, O_NONBLOCK);  // what is left, then no more
    }
    pollfd p{fds[0], POLLIN, 0};
    if (!ended && poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      if (ended || n == 0) break;
      continue;
    }
    fwrite(buffer, 1, static_cast<size_t>(n), stdout);
    fflush(stdout);
  }
  close(fds[0]);
  if (!ended) waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes the prefix when it is not made yet, by running `wine wineboot --init` through the
// command's own Wine (wine/run makes the prefix on first use, under its lock, and picks the
// loader that fits the build), so that its dosdevices folder is there to map a port in.
void EnsurePrefix(const std::string& prefix, const std::string& wine) {
  const std::string ready = prefix + "/.bcsp-ready";
  if (IsFile(ready)) return;
  if (Run({wine, "wineboot", "--init"}, /*quiet=*/true) != 0) Die("wineboot failed");
  if (!IsFile(prefix + "/dosdevices")) Die("no Wine prefix at " + prefix);
  const int mark = open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (mark >= 0) close(mark);
}

void MakeRaw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

void MapCom(const std::string& prefix, int com, const std::string& device) {
  const std::string link = prefix + "/dosdevices/com" + std::to_string(com);
  unlink(link.c_str());
  if (symlink(device.c_str(), link.c_str()) != 0) Die("cannot make " + link);
}

void UnmapCom(const std::string& prefix, int com) {
  unlink((prefix + "/dosdevices/com" + std::to_string(com)).c_str());
}

struct EchoPeer {
  int master = -1;
  int slave = -1;  // kept open so the line does not hang up between the test's opens
  std::string slavePath;
  std::atomic<bool> stop{false};
  std::thread thread;

  void Start(bool echo) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Die("no pseudo-terminal");
    slavePath = ptsname(master);
    slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) Die("cannot open " + slavePath);
    MakeRaw(master);
    MakeRaw(slave);
    if (echo) thread = std::thread([this] { Loop(); });
  }
  void Loop() {
    char buffer[4096];
    while (!stop.load()) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(master, buffer + done, static_cast<size_t>(n - done));
        if (w <= 0) break;
        done += w;
      }
    }
  }
  void Stop() {
    stop.store(true);
    if (thread.joinable()) thread.join();
    close(slave);
    close(master);
  }
};

struct Emulator {
  pid_t pid = -1;
  int out = -1;
  std::string output;

  // Starts `bcsp emulate --trace` and returns the pty it prints on its first line.
  std::string Start(const std::string& bcsp) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) Die("pipe failed");
    pid = fork();
    if (pid < 0) Die("fork failed");
    if (pid == 0) {
      dup2(pipeFds[1], 1);
      dup2(pipeFds[1], 2);
      close(pipeFds[0]);
      close(pipeFds[1]);
      execl(bcsp.c_str(), bcsp.c_str(), "emulate", "--trace", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeFds[1]);
    out = pipeFds[0];
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n')
      line += c;
    if (line.rfind("/dev/", 0) != 0) Die("the emulator printed no pty: " + line);
    output = line + "\n";
    // Keep draining, so the trace never blocks the emulator on a full pipe.
    drainer = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(out, buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    });
    return line;
  }
  void Stop() {
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    drainer.join();
    close(out);
  }
  std::thread drainer;
};

}  // namespace

int main(int argc, char** argv) {
  std::string prefix;
  std::string bcsp;
  int com = 0;
  std::string peerKind;
  int expectCommands = -1;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--prefix" && i + 1 < argc) {
      prefix = argv[++i];
    } else if (a == "--com" && i + 1 < argc) {
      com = std::atoi(argv[++i]);
    } else if (a == "--peer" && i + 1 < argc) {
      peerKind = argv[++i];
      if (peerKind.rfind("emulator:", 0) == 0) {
        bcsp = peerKind.substr(9);
        peerKind = "emulator";
      }
    } else if (a == "--expect-hci-commands" && i + 1 < argc) {
      expectCommands = std::atoi(argv[++i]);
    } else if (a == "--") {
      command.assign(argv + i + 1, argv + argc);
      break;
    } else {
      Die("unknown argument " + a);
    }
  }
  if (const char* chosen = getenv("BCSP_WINEPREFIX"); chosen != nullptr && *chosen != 0) {
    prefix = chosen;
  }
  if (prefix.empty() || com <= 0 || command.empty() ||
      (peerKind != "echo" && peerKind != "silent" && peerKind != "emulator")) {
    Die("usage: wine_com_driver --prefix DIR --com N --peer echo|silent|emulator:BCSP -- "
        "COMMAND...");
  }
  const bool ownPty = peerKind != "emulator";
  if (!ownPty && (bcsp.empty() || !IsFile(bcsp))) {
    std::printf(
        "skipped: no controller emulator%s%s (configure with BCSP_NATIVE_BUILD_DIR "
        "naming a native Linux build tree)\n",
        bcsp.empty() ? "" : " at ", bcsp.c_str());
    return kSkip;
  }
  signal(SIGPIPE, SIG_IGN);
  setenv("WINEPREFIX", prefix.c_str(), 1);
  setenv("BCSP_WINEPREFIX", prefix.c_str(), 1);  // wine/run takes this one
  if (getenv("WINEDEBUG") == nullptr) setenv("WINEDEBUG", "-all", 1);
  // One server for the prefix, started first so that every Wine process of the test uses
  // it, and kept a little past its last client so that the programs of a run start fast. Its
  // own output goes nowhere: Wine 8.0's server prints a dump of its objects as it ends.
  mkdir(prefix.c_str(), 0755);
  Run({"wineserver", "-p10"}, /*quiet=*/true);
  EnsurePrefix(prefix, command[0]);

  EchoPeer peer;
  Emulator emulator;
  std::string device;
  setenv("BCSP_TEST_PEER", peerKind.c_str(), 1);
  if (ownPty) {
    peer.Start(peerKind == "echo");
    device = peer.slavePath;
  } else {
    device = emulator.Start(bcsp);
  }
  MapCom(prefix, com, device);
  std::printf("COM%d -> %s\n", com, device.c_str());
  std::fflush(stdout);
  int status = RunPassingOutput(command);
  UnmapCom(prefix, com);

  if (ownPty) {
    peer.Stop();
  } else {
    emulator.Stop();
    std::printf("--- emulator ---\n%s", emulator.output.c_str());
    const std::string counted = "HCI commands " + std::to_string(expectCommands) + ",";
    if (expectCommands >= 0 && status == 0 && emulator.output.find(counted) == std::string::npos) {
      std::printf(
          "FAILED: the emulator did not count %d HCI commands (the last the close's "
          "HCI_Reset)\n",
          expectCommands);
      status = 1;
    }
  }
  return status;
}

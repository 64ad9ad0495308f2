// Debug output of the POSIX backend: the channel chosen by BCSP_DEBUG and the exact text.
// Each capture runs in a child process, since the channel is chosen once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/debug_output.h"
#include "support/platform.h"

namespace {

// Runs `body` in a child whose standard error is a pipe, with BCSP_DEBUG set to `mode`
// (unset for nullptr), and returns what the child wrote there.
std::string CaptureChildStderr(const char* mode, const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    bcsp_posix::TakeStandardErrorAsItIsNow();
    if (mode != nullptr) {
      setenv("BCSP_DEBUG", mode, 1);
    } else {
      unsetenv("BCSP_DEBUG");
    }
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char chunk[256];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof chunk)) > 0)
    text.append(chunk, got);
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

void WriteUartWarning() {
  PlatDebugOutput(L"[QEL BCSP]WARNING : Write UART fail (0x%08x).\r\n", 0x1fu);
}

const char kWriteUartWarning[] = "[QEL BCSP]WARNING : Write UART fail (0x0000001f).\r\n";

struct ChannelCase {
  const char* mode;  // nullptr: BCSP_DEBUG unset
  const char* expected;
};

TEST(PosixDebugOutput, ChannelFollowsBcspDebug) {
  const ChannelCase cases[] = {
      {nullptr, kWriteUartWarning},
      {"stderr", kWriteUartWarning},
      {"", kWriteUartWarning},
      {"bogus", kWriteUartWarning},
      {"off", ""},
      {"syslog", ""},
  };
  for (const ChannelCase& c : cases) {
    EXPECT_EQ(CaptureChildStderr(c.mode, WriteUartWarning), c.expected)
        << "BCSP_DEBUG=" << (c.mode != nullptr ? c.mode : "(unset)");
  }
}

TEST(PosixDebugOutput, WideArgumentBecomesUtf8) {
  const std::string text = CaptureChildStderr(nullptr, [] {
    PlatDebugOutput(L"[QEL BCSP]ERROR : Open %s fail (0x%08x).\r\n", L"/dev/tty\u00dc0", 2u);
  });
  EXPECT_EQ(text,
            "[QEL BCSP]ERROR : Open /dev/tty\xc3\x9c"
            "0 fail (0x00000002).\r\n");
}

TEST(PosixDebugOutput, ChannelIsChosenOnce) {
  const std::string text = CaptureChildStderr("stderr", [] {
    WriteUartWarning();
    setenv("BCSP_DEBUG", "off", 1);
    WriteUartWarning();
  });
  EXPECT_EQ(text, std::string(kWriteUartWarning) + kWriteUartWarning);
}

TEST(PosixDebugOutput, NullFormatWritesNothing) {
  EXPECT_EQ(CaptureChildStderr(nullptr, [] { PlatDebugOutput(nullptr); }), "");
}

struct LevelCase {
  const char* line;
  int level;
};

TEST(PosixDebugSyslog, LevelFollowsTheKindOfLine) {
  const LevelCase cases[] = {
      {"[QEL BCSP]ERROR : Read UART fail (0x00000005).", LOG_ERR},
      {"[QEL BCSP]WARNING : Write UART fail (0x0000001f).", LOG_WARNING},
      {"WARNING : no prefix", LOG_WARNING},
      {"[QEL BCSP]link up", LOG_DEBUG},
      {"[QEL BCSP] ERROR : not at the start", LOG_DEBUG},
      {"", LOG_DEBUG},
  };
  for (const LevelCase& c : cases)
    EXPECT_EQ(bcsp_posix::SyslogLevelFor(c.line), c.level) << c.line;
}

TEST(PosixDebugSyslog, LineEndIsStripped) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\r\n", "a"}, {"a\n", "a"}, {"a\r", "a"}, {"a", "a"}, {"", ""}, {"a\r\n\r\n", "a\r\n"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(bcsp_posix::StripLineEnd(in), out) << in;
}

// A process started without standard error (descriptor 2 closed, as some service managers
// leave it) has none: a file the host opens later takes the number 2 and must not receive the
// transport's diagnostics. The check needs the library to be loaded with 2 closed, so the test
// runs its other half in a fresh image of this program.
constexpr char kChildFileVariable[] = "BCSP_TEST_NO_STDERR_FILE";

// Starts this test program afresh with one argument; in a cross build through the emulator
// that runs it, which the build machine needs to start a program of the target.
void ExecSelf(const char* argument) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::vector<std::string> words;
#ifdef BCSP_TEST_EMULATOR
  std::istringstream emulator(BCSP_TEST_EMULATOR);
  for (std::string w; emulator >> w;)
    words.push_back(w);
#endif
  words.push_back(self);
  words.push_back(argument);
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
}

TEST(PosixDebugOutput, NoStandardErrorAtLoadMeansNoneLater) {
  char pattern[] = "/tmp/bcsp-debug-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::filesystem::path file = dir / "host.log";
  const pid_t child = fork();
  if (child == 0) {
    close(STDERR_FILENO);
    setenv(kChildFileVariable, file.c_str(), 1);
    unsetenv("BCSP_DEBUG");
    ExecSelf("--gtest_filter=PosixDebugOutputChild.HostFileTakesDescriptor2");
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(std::filesystem::exists(dir / "done")) << "the child half did not run";
  EXPECT_EQ(text.str(), "");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The child half of the test above; does nothing when run on its own.
TEST(PosixDebugOutputChild, HostFileTakesDescriptor2) {
  const char* path = getenv(kChildFileVariable);
  if (path == nullptr)
    GTEST_SKIP() << "run by PosixDebugOutput.NoStandardErrorAtLoadMeansNoneLater";
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_EQ(fd, STDERR_FILENO);
  WriteUartWarning();
  close(fd);
  std::ofstream((std::filesystem::path(path).parent_path() / "done").string()) << "ran";
}

// ----- a host that reuses 0-2 for sockets, before or after the library is loaded -----------

// How the child half gets its library and its descriptors.
constexpr char kHostVariable[] = "BCSP_TEST_STDIO_HOST";

struct HostCase {
  const char* name;
  const char* host;   // "linked": loaded with stderr a pipe, then 0-2 become the socket;
                      // "dlopen": 0-2 are the socket before libbcsp.so is loaded
  bool journal;       // JOURNAL_STREAM names the socket, as systemd does for its stream
  bool textInSocket;  // the line reaches the socket
  bool textInPipe;    // the line written before the sockets reaches the pipe
};

// Reads what arrives on `fd` until every writer has gone.
std::string Drain(int fd) {
  std::string text;
  char chunk[256];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(got));
  return text;
}

TEST(PosixDebugOutput, HostSocketsOnStandardDescriptorsGetNoDiagnostics) {
  const HostCase cases[] = {
      {"LinkedHostClosesStdioThenConnects", "linked", false, false, true},
      {"LateDlopenAfterSocketsTookStdio", "dlopen", false, false, false},
      {"LateDlopenWithTheJournalStream", "dlopen", true, true, false},
  };
  char pattern[] = "/tmp/bcsp-debug-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  for (const HostCase& c : cases) {
    int sockets[2];
    int pipeFds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
      // The host's end of the connection, at a number the child half finds in the environment.
      const int host = fcntl(sockets[1], F_DUPFD, 10);
      setenv(kHostVariable, (std::string(c.host) + ":" + std::to_string(host)).c_str(), 1);
      setenv("BCSP_REGISTRY", (dir / "registry.reg").c_str(), 1);
      unsetenv("BCSP_DEBUG");
      unsetenv("JOURNAL_STREAM");
      if (c.journal) {
        struct stat st {};
        fstat(host, &st);
        setenv("JOURNAL_STREAM",
               (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
      }
      if (std::string(c.host) == "linked") {
        dup2(pipeFds[1], STDERR_FILENO);
      } else {
        for (int fd = 0; fd <= 2; ++fd)
          dup2(host, fd);
      }
      ExecSelf("--gtest_filter=PosixDebugOutputChild.HostReusesStandardDescriptors");
      _exit(127);
    }
    close(sockets[1]);
    close(pipeFds[1]);
    const std::string inPipe = Drain(pipeFds[0]);
    const std::string inSocket = Drain(sockets[0]);
    close(pipeFds[0]);
    close(sockets[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " " << status;
    EXPECT_EQ(inSocket.find("[QEL BCSP]") != std::string::npos, c.textInSocket)
        << c.name << ": " << inSocket;
    EXPECT_EQ(inPipe.find("[QEL BCSP]") != std::string::npos, c.textInPipe)
        << c.name << ": " << inPipe;
    EXPECT_TRUE(std::filesystem::exists(dir / c.host)) << c.name << ": the child half did not run";
    std::filesystem::remove(dir / c.host);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The child half of the test above; does nothing when run on its own.
TEST(PosixDebugOutputChild, HostReusesStandardDescriptors) {
  const char* setting = getenv(kHostVariable);
  if (setting == nullptr)
    GTEST_SKIP() << "run by PosixDebugOutput.HostSocketsOnStandardDescriptorsGetNoDiagnostics";
  const std::string host(setting, std::strchr(setting, ':'));
  const int socket = std::atoi(std::strchr(setting, ':') + 1);
  const std::filesystem::path done =
      std::filesystem::path(getenv("BCSP_REGISTRY")).parent_path() / host;
  if (host == "linked") {
    WriteUartWarning();  // standard error is still the pipe
    for (int fd = 0; fd <= 2; ++fd)
      close(fd);
    // The host connects: its sockets take the lowest numbers.
    for (int fd = 0; fd <= 2; ++fd)
      ASSERT_EQ(dup(socket), fd);
    WriteUartWarning();
  } else {
#ifdef BCSP_LIBRARY_PATH
    void* library = dlopen(BCSP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Open = uintptr_t (*)(char*);
    auto open = reinterpret_cast<Open>(dlsym(library, "OpenCommPort"));
    ASSERT_NE(open, nullptr);
    char name[] = "/nonexistent/bcsp-test-tty";
    EXPECT_EQ(open(name), 0u);  // "ERROR : ... do not exist."
#else
    GTEST_SKIP() << "no shared library in this build";
#endif
  }
  std::ofstream(done.string()) << "ran";
}

}  // namespace

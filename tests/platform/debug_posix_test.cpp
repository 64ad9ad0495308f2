// Debug output of the POSIX backend: the channel chosen by BCSP_DEBUG and the exact text.
// Each capture runs in a child process, since the channel is chosen once per process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fcntl.h>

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

}  // namespace

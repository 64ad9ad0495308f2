// .psr files as a hostile world hands them over: devices, FIFOs, directories, files past the
// size cap, and a store whose directory goes away while the emulator runs. One reader serves
// the emulator's --ps and bccmd psload/pscheck, so these hold for both.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bccmd_pdu.h"
#include "fixtures/child_process.h"
#include "ps_store.h"
#include "psr_file.h"

namespace bcsp_tools {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PsrFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "bcsp_psr_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const char* name :
         {"fifo", "big.psr", "huge.psr", "cap.psr", "ok.psr", "ok.psr.tmp", "registry.reg"})
      std::remove((dir_ + "/" + name).c_str());
    rmdir((dir_ + "/sub").c_str());
    rmdir(dir_.c_str());
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  // A file of `size` bytes that takes no disk (a hole).
  void Sparse(const std::string& path, off_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  std::string dir_;
};

struct Refusal {
  const char* what;
  std::string path;
  std::string reason;
};

TEST_F(PsrFiles, OnlyRegularFilesUpToTheCapAreRead) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(Sparse(Path("big.psr"), static_cast<off_t>(PSR_MAX_BYTES) + 1));
  ASSERT_NO_FATAL_FAILURE(Sparse(Path("cap.psr"), static_cast<off_t>(PSR_MAX_BYTES)));
  ASSERT_NO_FATAL_FAILURE(Sparse(Path("huge.psr"), off_t{1} << 30));
  const Refusal refusals[] = {
      {"zeros without end", "/dev/zero", "is a character device, not a .psr file"},
      {"a FIFO nobody writes", Path("fifo"), "is a FIFO, not a .psr file"},
      {"a directory", dir_, "is a directory, not a .psr file"},
      {"one byte past the cap", Path("big.psr"), "is larger than a .psr file may be (1048576"},
      {"a gigabyte", Path("huge.psr"), "is larger than a .psr file may be"},
      {"missing", Path("none.psr"), "cannot read " + Path("none.psr") + ": No such file"},
  };
  for (const Refusal& r : refusals) {
    PsrFile file;
    std::string error;
    bool missing = false;
    EXPECT_FALSE(ReadPsrFile(r.path, &file, &error, &missing)) << r.what;
    EXPECT_THAT(error, HasSubstr(r.reason)) << r.what;
    EXPECT_EQ(missing, r.path == Path("none.psr")) << r.what;
    // The emulator's --ps takes the same refusals; only a missing file is a new store.
    PsStore store(*FindPsChip("bc4"));
    std::string attachError;
    EXPECT_EQ(store.AttachFile(r.path, &attachError), r.path == Path("none.psr")) << r.what;
    std::remove((Path("none.psr")).c_str());
  }
  // At the cap: read, and its one line of zero bytes is one error, not 1 MiB of them.
  PsrFile file;
  std::string error;
  ASSERT_TRUE(ReadPsrFile(Path("cap.psr"), &file, &error)) << error;
  ASSERT_EQ(file.errors.size(), 1u);
  EXPECT_THAT(file.errors[0].message, HasSubstr("line longer than"));
}

TEST_F(PsrFiles, AStoreWhoseDirectoryIsMissingIsRefusedAtStart) {
  PsStore store(*FindPsChip("bc4"));
  std::string error;
  EXPECT_FALSE(store.AttachFile(dir_ + "/sub/x.psr", &error));
  EXPECT_EQ(error, "cannot keep the PS store in " + dir_ + "/sub/x.psr: cannot create " + dir_ +
                       "/sub/x.psr.tmp: No such file or directory");
}

TEST_F(PsrFiles, AWriteThatFailsLaterSaysWhyInTheLogAndAnswersError) {
  const std::string path = Path("ok.psr");
  PsStore store(*FindPsChip("bc4"));
  std::string error;
  ASSERT_TRUE(store.AttachFile(path, &error)) << error;
  std::vector<std::string> log;
  store.SetLog([&log](const std::string& line) { log.push_back(line); });
  ASSERT_EQ(store.Set(0x0100, bccmd::STORE_IMPLEMENTATION, {1}), PsResult::Ok);
  EXPECT_THAT(log, IsEmpty());
  // The file becomes a directory: the rename over it fails.
  std::remove(path.c_str());
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(store.Set(0x0101, bccmd::STORE_IMPLEMENTATION, {2}), PsResult::FileError);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("cannot rename " + path + ".tmp to " + path + ": Is a directory"));
  EXPECT_THAT(log[0], HasSubstr("kept in memory only"));
  PsWords v;
  EXPECT_EQ(store.Get(0x0101, bccmd::STORE_DEFAULT, &v), PsResult::Ok);
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1) << "no temporary file left behind";
  rmdir(path.c_str());
}

#ifdef BCSP_CLI_PATH
// The program as a user runs it: a store that cannot be kept stops `bcsp emulate` at once
// with one line; one that breaks later fails the write with the reason in the emulator's log.
TEST_F(PsrFiles, EmulateRefusesAStoreItCannotKeepAndLogsALaterFailure) {
  setenv("BCSP_REGISTRY", Path("registry.reg").c_str(), 1);
  for (const auto& [file, line] :
       {std::pair<std::string, std::string>{dir_ + "/sub/x.psr",
                                            "bcsp emulate: cannot keep the PS store in " + dir_ +
                                                "/sub/x.psr: cannot create " + dir_ +
                                                "/sub/x.psr.tmp: No such file or directory\n"},
        {"/dev/zero", "bcsp emulate: /dev/zero is a character device, not a .psr file\n"}}) {
    bcsp_test::ChildProcess emulate;
    ASSERT_TRUE(emulate.Start(BCSP_CLI_PATH, {"emulate", "--ps", file}));
    EXPECT_EQ(emulate.Wait(std::chrono::seconds(10)), 1) << emulate.Output();
    EXPECT_EQ(emulate.Output(), line);
  }

  const std::string path = Path("ok.psr");
  bcsp_test::ChildProcess emulate;
  ASSERT_TRUE(emulate.Start(BCSP_CLI_PATH, {"emulate", "--ps", path}));
  std::string port = emulate.WaitLine("/dev/", std::chrono::seconds(10));
  ASSERT_FALSE(port.empty()) << emulate.Output();
  port = port.substr(0, port.find('\n'));
  std::remove(path.c_str());
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  bcsp_test::ChildProcess bccmd;
  ASSERT_TRUE(bccmd.Start(BCSP_CLI_PATH, {"bccmd", "--port", port, "psset", "0x0100", "1"}));
  EXPECT_EQ(bccmd.Wait(std::chrono::seconds(30)), 1) << bccmd.Output();
  EXPECT_THAT(bccmd.Output(), HasSubstr("bcsp bccmd: psset: the controller answered \"error\""));
  EXPECT_FALSE(emulate.WaitLine("cannot rename", std::chrono::seconds(10)).empty())
      << emulate.Output();
  EXPECT_THAT(emulate.Output(),
              HasSubstr("bcsp emulate: PS store: cannot rename " + path + ".tmp to " + path +
                        ": Is a directory; the change is kept in memory only\n"));
  EXPECT_EQ(emulate.Stop(), 0) << emulate.Output();
  rmdir(path.c_str());
}
#endif

}  // namespace
}  // namespace bcsp_tools

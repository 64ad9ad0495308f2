// The port on the POSIX backend: OpenCommPort opens the slave of a pseudo-terminal pair, a
// cooperating WirePeer on the master plays the controller, and the registry is a file in a
// temporary directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bcsp/bcsp.h"
#include "fixtures/wire_peer.h"
#include "platform/posix/debug_output.h"
#include "port/posix_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using porttest::ReadText;
using testkit::Frame;
constexpr auto kHangGuard = std::chrono::seconds(10);

const std::vector<uint8_t> kHciReset = {0x03, 0x0C, 0x00};
constexpr char kTimeoutSection[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout]";

class PortPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(porttest::UseScratchRegistry("registry.reg", &dir_, &registry_));
    ASSERT_NO_FATAL_FAILURE(porttest::OpenPtyMaster(&master_, &path_));
    // Held open so that the master never sees a hang-up between a close and the next open;
    // it also shows the line settings, which belong to the slave.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);

    peer_ = std::make_unique<testkit::WirePeer>([this](const std::vector<uint8_t>& bytes) {
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    });
    peer_->Cooperate();
    reader_ = std::thread([this] { FeedPeer(); });
  }

  void TearDown() override {
    CloseCommPort(0);
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    peer_.reset();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  uintptr_t Open() {
    std::vector<char> name(path_.begin(), path_.end());
    name.push_back('\0');
    return OpenCommPort(name.data());
  }

  // Everything the system wrote to the line so far, as raw bytes.
  std::string RawFromSystem() {
    std::lock_guard<std::mutex> lock(rawLock_);
    return raw_;
  }

  // True once the peer has decoded a frame that `pick` accepts.
  bool AwaitFrame(const std::function<bool(const Frame&)>& pick) {
    const auto start = Clock::now();
    while (Clock::now() - start < kHangGuard) {
      if (!peer_->FramesMatching(pick).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  fs::path dir_;
  fs::path registry_;
  std::string path_;
  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<testkit::WirePeer> peer_;

 private:
  // What the system writes reaches the peer, with milliseconds since the set-up.
  void FeedPeer() {
    const auto start = Clock::now();
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) != 1 || (p.revents & POLLIN) == 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> lock(rawLock_);
        raw_.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      peer_->OnLineBytes(buffer, static_cast<size_t>(n), static_cast<uint64_t>(ms.count()));
    }
  }

  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex rawLock_;
  std::string raw_;
};

// Both directions are decoded (the link comes up only when the system understood the peer's
// answers), the host's settings are on the line, and the reset written at close is not
// purged away before the controller has it. Each round opens the device afresh.
TEST_F(PortPosixTest, OpenBringsLinkUpAndCloseDeliversTheReset) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const CommSettings settings{115200, 8, 0, 2, 0};
    ASSERT_NE(SetDefaultCommSettings(&settings), nullptr);
    ASSERT_NE(Open(), 0u);
    EXPECT_TRUE(AwaitFrame([](const Frame& f) { return f.IsLe(testkit::LeMsg::Sync); }));

    termios line{};
    ASSERT_EQ(tcgetattr(slave_, &line), 0);
    EXPECT_EQ(cfgetospeed(&line), speed_t{B115200});
    EXPECT_NE(line.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(line.c_iflag & INPCK, 0u);  // no parity, no parity checking
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);

    peer_->ClearFrames();
    EXPECT_EQ(CloseCommPort(0), 1);
    EXPECT_TRUE(AwaitFrame(
        [](const Frame& f) { return f.channel == 5 && f.reliable && f.payload == kHciReset; }));
  }
}

// The first open writes every missing value into the file, repairs a damaged one in place and
// keeps what the administrator set.
TEST_F(PortPosixTest, OpenCompletesAndRepairsTheRegistryFile) {
  {
    std::ofstream out(registry_, std::ios::binary);
    out << "Windows Registry Editor Version 5.00\n\n"
        << kTimeoutSection << "\n"
        << "\"ReadTotalTimeoutConstant\"=dword:zz\n"
        << "\"WriteTotalTimeoutConstant\"=dword:000001f4\n";
  }
  ASSERT_NE(Open(), 0u);
  EXPECT_EQ(CloseCommPort(0), 1);

  const std::string text = ReadText(registry_);
  for (const char* line :
       {"\"RxThread\"=dword:00000064", "\"FSMThread\"=dword:00000064",
        "\"ReadIntervalTimeout\"=dword:00000001", "\"ReadTotalTimeoutMultiplier\"=dword:00000000",
        "\"ReadTotalTimeoutConstant\"=dword:000003e8",
        "\"WriteTotalTimeoutMultiplier\"=dword:00000000",
        "\"WriteTotalTimeoutConstant\"=dword:000001f4"}) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("dword:zz"), std::string::npos) << text;
}

// ----- read modes through the receive path ---------------------------------------------------

std::atomic<int> gEventsDelivered{0};

int32_t CountEvents(uintptr_t, PacketBuffer* packet) {
  if (packet->length >= 1 && packet->storage[packet->offset] == 4) ++gEventsDelivered;
  std::free(packet);
  return 0;
}

struct ReadMode {
  const char* name;
  uint32_t interval, multiplier, constant;  // the three read time-outs of the registry
};
void PrintTo(const ReadMode& m, std::ostream* os) {
  *os << m.name;
}

class PortReadModeTest : public PortPosixTest, public ::testing::WithParamInterface<ReadMode> {};

// Every read mode that the registry can select keeps the link working: it comes up, each
// packet from the controller reaches the host, and once the line is quiet the Rx thread
// sleeps in its event wait. "Immediate" above all must not turn into a busy loop.
TEST_P(PortReadModeTest, DeliversEveryPacketAndSleepsWhenTheLineIsQuiet) {
  const ReadMode& m = GetParam();
  {
    std::ofstream out(registry_, std::ios::binary);
    char values[256];
    std::snprintf(values, sizeof values,
                  "\"ReadIntervalTimeout\"=dword:%08x\n\"ReadTotalTimeoutMultiplier\"=dword:%08x\n"
                  "\"ReadTotalTimeoutConstant\"=dword:%08x\n",
                  m.interval, m.multiplier, m.constant);
    out << "Windows Registry Editor Version 5.00\n\n" << kTimeoutSection << "\n" << values;
  }
  RegisterAddRcvData(&CountEvents);
  ASSERT_NE(Open(), 0u);

  const std::vector<uint8_t> commandComplete = {0x0E, 0x04, 0x01, 0x09, 0x10, 0x00};
  for (int i = 1; i <= 20; ++i) {
    peer_->SendReliableNext(5, commandComplete);
    const auto start = Clock::now();
    while (gEventsDelivered.load() < i && Clock::now() - start < kHangGuard)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gEventsDelivered.load(), i) << "packet " << i;
  }

  timespec before;
  timespec after;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const int64_t cpuMs =
      (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1'000'000;
  // A thread spinning on reads would burn about the 300 ms the line was quiet.
  EXPECT_LT(cpuMs, 100);
  EXPECT_EQ(CloseCommPort(0), 1);
  // The values were read as written, not repaired to the defaults.
  char interval[64];
  std::snprintf(interval, sizeof interval, "\"ReadIntervalTimeout\"=dword:%08x\n", m.interval);
  EXPECT_NE(ReadText(registry_).find(interval), std::string::npos) << ReadText(registry_);
}

constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
INSTANTIATE_TEST_SUITE_P(Modes, PortReadModeTest,
                         ::testing::Values(ReadMode{"Default", 1, 0, 1000},
                                           ReadMode{"LowLatency", kMaxDword, kMaxDword, 1000},
                                           ReadMode{"Immediate", kMaxDword, 0, 0},
                                           ReadMode{"IntervalWithoutTotalBound", 5, 0, 0},
                                           ReadMode{"TotalBoundOnly", 0, 0, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ----- the edges: calls racing a close, calls from a listener, hostile surroundings ---------

// StartSco and StopSco from another thread, without pause, while `body` runs.
class ScoHammer {
 public:
  ScoHammer()
      : thread_([this] {
          while (!stop_) {
            StartSco();
            StopSco();
            ++rounds_;
          }
        }) {}
  ~ScoHammer() {
    stop_ = true;
    thread_.join();
  }
  int Rounds() const { return rounds_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

// The priority calls read the thread records that the close releases: each change must act on
// a live thread or do nothing (ASan: use after free; TSan: a race on the records).
TEST_F(PortPosixTest, ScoPrioritiesAgainstOpenCloseCycles) {
  {
    ScoHammer hammer;
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      ASSERT_NE(Open(), 0u);
      EXPECT_EQ(CloseCommPort(0), 1);
    }
  }
  // No thread to act on: nothing is done, and the result says so.
  EXPECT_EQ(StartSco(), 0);
  EXPECT_EQ(StopSco(), 0);
}

// A warm reset (a type-12 packet whose payload bytes 6 and 7 are 02 40) stops and restarts
// the link engine on the sending thread: the FSM thread record is released and replaced.
TEST_F(PortPosixTest, ScoPrioritiesAgainstWarmResets) {
  ASSERT_NE(Open(), 0u);
  const std::vector<uint8_t> warmReset = {0x0C, 0, 0, 0, 0, 0, 0, 0x02, 0x40};
  ScoHammer hammer;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    auto* packet = static_cast<PacketBuffer*>(malloc(sizeof(PacketBuffer) + warmReset.size()));
    packet->length = static_cast<uint16_t>(warmReset.size());
    packet->offset = 0;
    std::copy(warmReset.begin(), warmReset.end(), packet->storage);
    EXPECT_EQ(SendDataToInt(packet), static_cast<int32_t>(warmReset.size()));
    free(packet);
  }
}

struct ListenerProbe {
  std::atomic<bool> armed{true};
  std::atomic<int32_t> result{-1};
  std::atomic<bool> returned{false};
};

// The natural reaction to a lost link, made in the notice listener on the FSM thread: refused
// with 0 rather than waiting for its own thread for ever.
void CloseOnLinkLost(void* context, uint32_t, uintptr_t, uintptr_t lParam) {
  auto* probe = static_cast<ListenerProbe*>(context);
  if (lParam != BCSP_LINK_NOTICE_LPARAM_LOST || !probe->armed.exchange(false)) return;
  probe->result = CloseCommPort(0);
  probe->returned = true;
}

int32_t DropPacket(uintptr_t, PacketBuffer* packet) {
  free(packet);
  return 0;
}

TEST_F(PortPosixTest, CloseFromNoticeListenerIsRefusedAndTheHostClosesLater) {
  ListenerProbe probe;
  RegisterAddRcvData(DropPacket);  // notices need a receive callback
  ASSERT_EQ(BcspAddNoticeListener(CloseOnLinkLost, &probe), 1);
  ASSERT_NE(Open(), 0u);
  // The controller restarted; its SYNC resets the link once establishment is complete, so it
  // is repeated until then.
  const auto start = Clock::now();
  while (!probe.returned && Clock::now() - start < kHangGuard) {
    if (probe.armed) peer_->SendLe(testkit::LeMsg::Sync);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(probe.returned) << "the listener did not come back";
  EXPECT_EQ(probe.result, 0);
  EXPECT_EQ(CloseCommPort(0), 1);
  EXPECT_NE(Open(), 0u);
  EXPECT_EQ(CloseCommPort(0), 1);
  EXPECT_EQ(BcspRemoveNoticeListener(CloseOnLinkLost, &probe), 1);
}

// Hardware flow control set on the device before the open stays set: the settings keep flow
// control and the modem lines as read. Software flow control goes (SLIP carries 0x11, 0x13).
TEST_F(PortPosixTest, OpenKeepsHardwareFlowControlAndClearsSoftware) {
  termios line{};
  ASSERT_EQ(tcgetattr(slave_, &line), 0);
  line.c_cflag |= CRTSCTS | HUPCL;
  line.c_iflag |= IXON | IXOFF;
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &line), 0);

  ASSERT_NE(Open(), 0u);
  ASSERT_EQ(tcgetattr(slave_, &line), 0);
  EXPECT_NE(line.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(line.c_cflag & HUPCL, 0u);
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(ConfigCommPort(0), 1);  // running: nothing changes
  ASSERT_EQ(tcgetattr(slave_, &line), 0);
  EXPECT_NE(line.c_cflag & CRTSCTS, 0u);
}

// A process started with descriptor 2 closed: the device must not become "standard error",
// or every warning (here "Check Integrity fail" for damaged frames) goes to the controller.
TEST_F(PortPosixTest, WithStandardErrorClosedNoTextReachesTheLine) {
  const int savedStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedStderr, 0);
  close(STDERR_FILENO);
  const uintptr_t handle = Open();
  const bool stderrStillFree = fcntl(STDERR_FILENO, F_GETFD) == -1;

  // Frames whose header checksum is wrong, several times over.
  std::vector<uint8_t> damaged = testkit::BuildFrame(5, {0x0E, 0x01, 0x02}, true, 0, 0);
  damaged[4] ^= 0x5A;
  for (int i = 0; i < 5; ++i) {
    peer_->SendRaw(damaged);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  peer_->ClearFrames();
  EXPECT_EQ(CloseCommPort(0), 1);
  AwaitFrame([](const Frame& f) { return f.channel == 5 && f.payload == kHciReset; });

  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(stderrStillFree) << "a descriptor of the transport took number 2";
  const std::string raw = RawFromSystem();
  EXPECT_EQ(raw.find("QEL"), std::string::npos);
  EXPECT_EQ(raw.find("WARNING"), std::string::npos);
}

// ----- hostile registry files: each opens with the defaults, none blocks or is rewritten ----

enum class Hostile { ContinuationLines, Huge, Fifo, Directory };

struct HostileCase {
  const char* name;
  Hostile kind;
  bool ignored;  // refused with a warning and left as it was (else parsed and completed)
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileRegistryTest : public PortPosixTest,
                            public ::testing::WithParamInterface<HostileCase> {};

void MakeHostile(Hostile kind, const fs::path& path) {
  switch (kind) {
    case Hostile::ContinuationLines: {
      // 1 MB (under the 1 MiB cap): one value whose data go on over ~250,000 lines.
      std::ofstream out(path, std::ios::binary);
      out << "Windows Registry Editor Version 5.00\n\n" << kTimeoutSection << "\n";
      out << "\"Junk\"=hex:00,\\\n";
      while (out.tellp() < 1'000'000)
        out << " 0,\\\n";
      out << " 00\n";
      break;
    }
    case Hostile::Huge: {
      std::ofstream out(path, std::ios::binary);
      out << "Windows Registry Editor Version 5.00\n\n" << kTimeoutSection << "\n";
      const std::string line = "; padding padding padding padding padding padding padding\n";
      for (size_t written = 0; written < 50'000'000; written += line.size())
        out << line;
      break;
    }
    case Hostile::Fifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      break;
    case Hostile::Directory:
      ASSERT_TRUE(fs::create_directory(path));
      break;
  }
}

// Captures what the process writes to standard error while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) : file_(file) {
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
    bcsp_posix::TakeStandardErrorAsItIsNow();  // on purpose: the diagnostics go there
  }
  std::string Stop() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    bcsp_posix::TakeStandardErrorAsItIsNow();
    return ReadText(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

TEST_P(HostileRegistryTest, OpensWithDefaults) {
  const HostileCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeHostile(c.kind, registry_));
  struct stat before {};
  ASSERT_EQ(lstat(registry_.c_str(), &before), 0);

  StderrCapture capture(dir_ / "stderr.txt");
  const uintptr_t handle = Open();
  const std::string diagnostics = capture.Stop();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(CloseCommPort(0), 1);

  struct stat after {};
  ASSERT_EQ(lstat(registry_.c_str(), &after), 0);
  if (c.ignored) {
    EXPECT_NE(diagnostics.find("[QEL BCSP]WARNING : Registry file "), std::string::npos)
        << diagnostics;
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  } else {
    // Parsed: the junk value is kept, and the missing values are written back with defaults.
    const std::string text = ReadText(registry_);
    EXPECT_NE(text.find("\"Junk\"=hex:00,\\\n 0,\\\n"), std::string::npos);
    EXPECT_NE(text.find("\"ReadTotalTimeoutConstant\"=dword:000003e8\n"), std::string::npos);
    EXPECT_NE(text.find("\"RxThread\"=dword:00000064\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Port, HostileRegistryTest,
    ::testing::Values(HostileCase{"ContinuationLines1MB", Hostile::ContinuationLines, false},
                      HostileCase{"Huge50MB", Hostile::Huge, true},
                      HostileCase{"Fifo", Hostile::Fifo, true},
                      HostileCase{"Directory", Hostile::Directory, true}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace

// The port on the POSIX backend: OpenCommPort opens the slave of a pseudo-terminal pair, a
// cooperating WirePeer on the master plays the controller, and the registry is a file in a
// temporary directory.
#include <fcntl.h>
#include <poll.h>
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
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bcsp/bcsp.h"
#include "fixtures/wire_peer.h"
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
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      peer_->OnLineBytes(buffer, static_cast<size_t>(n), static_cast<uint64_t>(ms.count()));
    }
  }

  std::atomic<bool> stop_{false};
  std::thread reader_;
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

// The POSIX serial device on a pseudo-terminal pair: the slave is opened through the
// platform, the master plays the controller. Termios ioctls on a pty master act on the
// slave, so the master also shows what was put onto the line.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/posix_fixture.h"
#include "support/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
constexpr auto kHangGuard = std::chrono::seconds(10);

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

class SerialPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(porttest::OpenPtyMaster(&master_, &path_));
    port_ = PlatSerialOpen(Wide(path_).c_str());
    ASSERT_NE(port_, PLAT_SERIAL_NONE) << "error " << PlatGetLastError();
  }
  void TearDown() override {
    if (port_ != PLAT_SERIAL_NONE) PlatSerialClose(port_);
    CloseMaster();
  }

  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Where termios2 is missing (ENOSYS, as under qemu-user) the classic call shows the same
  // flags, without the speed fields; lineSpeeds_ says which one answered.
  termios2 LineTermios() {
    termios2 t{};
    lineSpeeds_ = ioctl(master_, TCGETS2, &t) == 0;
    if (!lineSpeeds_) {
      EXPECT_EQ(errno, ENOSYS);
      termios classic{};
      EXPECT_EQ(ioctl(master_, TCGETS, &classic), 0);
      t = termios2{};
      t.c_iflag = classic.c_iflag;
      t.c_oflag = classic.c_oflag;
      t.c_cflag = classic.c_cflag;
      t.c_lflag = classic.c_lflag;
    }
    return t;
  }

  void SetTimeouts(PortTimeouts t) { ASSERT_TRUE(PlatSerialSetTimeouts(port_, &t)); }

  void Send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Blocks until the slave has received bytes.
  void AwaitReceived() {
    ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
    uint32_t events = 0;
    ASSERT_TRUE(PlatSerialWaitEvent(port_, &events));
    ASSERT_EQ(events, SERIAL_EV_RXCHAR);
  }

  // What the controller side receives, `count` bytes, or less after the hang guard.
  std::string Receive(size_t count) {
    std::string got;
    const auto start = Clock::now();
    while (got.size() < count && Clock::now() - start < kHangGuard) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        char buffer[256];
        const ssize_t r = read(master_, buffer, sizeof buffer);
        if (r > 0) got.append(buffer, static_cast<size_t>(r));
      }
    }
    return got;
  }

  // Repeats `poke` (a release that comes before the call has begun does not count) until the
  // call on the other thread is done; past the hang guard the port is closed to free it.
  void PokeUntilDone(const std::atomic<bool>& done, const std::function<void()>& poke) {
    const auto start = Clock::now();
    while (!done && Clock::now() - start < kHangGuard) {
      if (poke) poke();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done) {
      ADD_FAILURE() << "the call was not released";
      PlatSerialClose(port_);
      port_ = PLAT_SERIAL_NONE;
    }
  }

  int master_ = -1;
  bool lineSpeeds_ = true;
  std::string path_;
  PlatSerial port_ = PLAT_SERIAL_NONE;
};

// ----- open ----------------------------------------------------------------------------------

TEST_F(SerialPosixTest, OpenPutsTheLineIntoRawMode) {
  const termios2 t = LineTermios();
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CRTSCTS), tcflag_t{CS8});
}

TEST_F(SerialPosixTest, SecondOpenOfTheSameDeviceIsRefused) {
  PlatSetLastError(0);
  EXPECT_EQ(PlatSerialOpen(Wide(path_).c_str()), PLAT_SERIAL_NONE);
  EXPECT_EQ(PlatGetLastError(), uint32_t{EBUSY});

  // The refused opener leaves the first one's exclusive mode in place: an ordinary process
  // is kept out by open() itself, a privileged one (let through) still finds the flag set.
  const int other = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (other < 0) {
    EXPECT_EQ(errno, EBUSY);
  } else {
    int exclusive = 0;
    EXPECT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);
    close(other);
  }

  ASSERT_TRUE(PlatSerialClose(port_));
  port_ = PlatSerialOpen(Wide(path_).c_str());
  EXPECT_NE(port_, PLAT_SERIAL_NONE) << "free again once closed";
}

struct OpenFailure {
  const char* name;
  const char* path;
  uint32_t error;
};
void PrintTo(const OpenFailure& c, std::ostream* os) {
  *os << c.name;
}

class SerialOpenFailureTest : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(SerialOpenFailureTest, FailsWithTheCallersErrorCode) {
  PlatSetLastError(12345);
  EXPECT_EQ(PlatSerialOpen(Wide(GetParam().path).c_str()), PLAT_SERIAL_NONE);
  EXPECT_EQ(PlatGetLastError(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Paths, SerialOpenFailureTest,
                         ::testing::Values(OpenFailure{"Missing", "/dev/bcsp-no-such-device", 0},
                                           OpenFailure{"Empty", "", 0},
                                           OpenFailure{"NotATerminal", "/dev/null", ENOTTY},
                                           OpenFailure{"Directory", "/", EISDIR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPosixTest, StaleHandlesFailAndNeverReachANewerDevice) {
  const PlatSerial old = port_;
  ASSERT_TRUE(PlatSerialClose(port_));
  port_ = PlatSerialOpen(Wide(path_).c_str());
  ASSERT_NE(port_, PLAT_SERIAL_NONE);
  EXPECT_NE(port_, old);

  for (PlatSerial bad : {old, PlatSerial{0}, PLAT_SERIAL_NONE}) {
    PlatSetLastError(0);
    EXPECT_FALSE(PlatSerialSetEventMask(bad, SERIAL_EV_RXCHAR));
    EXPECT_EQ(PlatGetLastError(), uint32_t{EBADF});
    EXPECT_FALSE(PlatSerialClose(bad));
  }
  EXPECT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
}

TEST_F(SerialPosixTest, PtyHasNoErrorCountersAndTakesQueueAndBreakCalls) {
  uint32_t errors = 99;
  EXPECT_TRUE(PlatSerialClearError(port_, &errors));
  EXPECT_EQ(errors, 0u);
  EXPECT_TRUE(PlatSerialClearError(port_, nullptr));
  EXPECT_TRUE(PlatSerialClearBreak(port_));
  EXPECT_TRUE(PlatSerialSetQueues(port_, 4096, 4096));
}

// ----- line state ----------------------------------------------------------------------------

struct LineCase {
  const char* name;
  SerialLineState state;
  tcflag_t cflagOn;   // must be set (within CSIZE|PARENB|PARODD|CMSPAR|CSTOPB|CRTSCTS)
  tcflag_t iflagOn;   // must be set (within INPCK|IXON|IXOFF)
  tcflag_t baudCode;  // CBAUD field
};
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class SerialLineStateTest : public SerialPosixTest,
                            public ::testing::WithParamInterface<LineCase> {};

TEST_P(SerialLineStateTest, IsPutOntoTheLineAndReportedBack) {
  const LineCase& c = GetParam();
  const termios2 before = LineTermios();
  if (!lineSpeeds_ && c.baudCode == BOTHER) {
    // The classic calls carry no arbitrary rate: refused, and the line stays as it was.
    EXPECT_FALSE(PlatSerialSetLineState(port_, &c.state));
    EXPECT_EQ(PlatGetLastError(), uint32_t{EINVAL});
    EXPECT_EQ(LineTermios().c_cflag, before.c_cflag);
    return;
  }
  if (!PlatSerialSetLineState(port_, &c.state)) {
    if (c.baudCode == BOTHER) GTEST_SKIP() << "this kernel refuses the rate on a pty";
    FAIL() << "error " << PlatGetLastError();
  }

  // A pty forces CS8 and clears PARENB whatever it is given; the rest it keeps.
  constexpr tcflag_t kPtyKeeps = PARODD | CMSPAR | CSTOPB | CRTSCTS;
  const termios2 t = LineTermios();
  EXPECT_EQ(t.c_cflag & kPtyKeeps, c.cflagOn & kPtyKeeps);
  EXPECT_EQ(t.c_iflag & (INPCK | IGNPAR | PARMRK | IXON | IXOFF), c.iflagOn);
  EXPECT_EQ(t.c_cflag & CBAUD, c.baudCode);
  if (lineSpeeds_) {
    EXPECT_EQ(t.c_ospeed, c.state.baudRate);
  }

  SerialLineState back{};
  ASSERT_TRUE(PlatSerialGetLineState(port_, &back));
  EXPECT_EQ(back.baudRate, c.state.baudRate);
  EXPECT_EQ(back.byteSize, c.state.byteSize);
  EXPECT_EQ(back.parity, c.state.parity);
  EXPECT_EQ(back.stopBits, c.state.stopBits);
  EXPECT_EQ(back.parityCheck, c.state.parityCheck);
  EXPECT_EQ(back.ctsFlow, c.state.ctsFlow);
  EXPECT_EQ(back.xonXoff, c.state.xonXoff);
}

// SerialLineState: baud, size, parity, stop, check, cts, xon.
INSTANTIATE_TEST_SUITE_P(
    Settings, SerialLineStateTest,
    ::testing::Values(
        LineCase{"Default8N1", {57600, 8, 0, 0, 0, 0, 0, {}}, CS8, 0, B57600},
        LineCase{"Even7E1Checked", {115200, 7, 2, 0, 1, 0, 0, {}}, CS7 | PARENB, INPCK, B115200},
        LineCase{
            "Odd8O2", {9600, 8, 1, 2, 1, 0, 0, {}}, CS8 | PARENB | PARODD | CSTOPB, INPCK, B9600},
        LineCase{"Mark", {19200, 8, 3, 0, 0, 0, 0, {}}, CS8 | PARENB | PARODD | CMSPAR, 0, B19200},
        LineCase{"SpaceFiveBitsOneAndAHalf",
                 {38400, 5, 4, 1, 0, 0, 0, {}},
                 CS5 | PARENB | CMSPAR | CSTOPB,
                 0,
                 B38400},
        LineCase{
            "FlowControl", {921600, 6, 0, 0, 0, 1, 1, {}}, CS6 | CRTSCTS, IXON | IXOFF, B921600},
        LineCase{"NonStandardRate", {123457, 8, 0, 0, 0, 0, 0, {}}, CS8, 0, BOTHER}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadLine {
  const char* name;
  SerialLineState state;
};
void PrintTo(const BadLine& c, std::ostream* os) {
  *os << c.name;
}

class SerialBadLineStateTest : public SerialPosixTest,
                               public ::testing::WithParamInterface<BadLine> {};

TEST_P(SerialBadLineStateTest, IsRefusedAndLeavesTheLineAlone) {
  const termios2 before = LineTermios();
  PlatSetLastError(0);
  EXPECT_FALSE(PlatSerialSetLineState(port_, &GetParam().state));
  EXPECT_EQ(PlatGetLastError(), uint32_t{EINVAL});
  const termios2 after = LineTermios();
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

INSTANTIATE_TEST_SUITE_P(Settings, SerialBadLineStateTest,
                         ::testing::Values(BadLine{"FourDataBits", {57600, 4, 0, 0, 0, 0, 0, {}}},
                                           BadLine{"NineDataBits", {57600, 9, 0, 0, 0, 0, 0, {}}},
                                           BadLine{"ParityFive", {57600, 8, 5, 0, 0, 0, 0, {}}},
                                           BadLine{"StopCodeThree", {57600, 8, 0, 3, 0, 0, 0, {}}},
                                           BadLine{"ZeroBaud", {0, 8, 0, 0, 0, 0, 0, {}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- read and write ------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  PortTimeouts timeouts;
  const char* sent;  // arrives before the read starts
  uint32_t count;
  uint32_t expected;  // bytes read
  int64_t atLeastMs;  // the read must not end before its bound
  int64_t belowMs;    // 0: no check; else it must have ended through another rule than a bound
                      // this long
};
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class SerialReadTest : public SerialPosixTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SerialReadTest, HonoursTheTimeouts) {
  const ReadCase& c = GetParam();
  SetTimeouts(c.timeouts);
  const std::string sent = c.sent;
  if (!sent.empty()) {
    Send(sent);
    AwaitReceived();
  }
  std::vector<uint8_t> buffer(c.count + 1, 0);
  uint32_t got = 77;
  const auto start = Clock::now();
  ASSERT_TRUE(PlatSerialRead(port_, buffer.data(), c.count, &got));
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got), sent.substr(0, got));
  EXPECT_GE(elapsed, c.atLeastMs);
  if (c.belowMs != 0) {
    EXPECT_LT(elapsed, c.belowMs);
  }
}

// PortTimeouts: interval, read multiplier, read constant, write multiplier, write constant.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, SerialReadTest,
    ::testing::Values(
        ReadCase{"ImmediateWithWhatIsThere", {kMaxDword, 0, 0, 0, 0}, "abc", 10, 3, 0, 0},
        ReadCase{"ImmediateWithNothing", {kMaxDword, 0, 0, 0, 0}, "", 10, 0, 0, 0},
        ReadCase{"TotalConstantExpires", {0, 0, 80, 0, 0}, "", 10, 0, 80, 0},
        ReadCase{"TotalMultiplierPerByte", {0, 10, 0, 0, 0}, "", 8, 0, 80, 0},
        ReadCase{"IntervalEndsAfterTheFirstBytes", {20, 0, 4000, 0, 0}, "hello", 100, 5, 20, 3000},
        ReadCase{"IntervalDoesNotStartBeforeAByte", {20, 0, 100, 0, 0}, "", 10, 0, 100, 0},
        ReadCase{"NoBoundWaitsForTheCount", {0, 0, 0, 0, 0}, "abcd", 4, 4, 0, 0},
        ReadCase{"CountEndsABoundedRead", {50, 0, 4000, 0, 0}, "abcdef", 3, 3, 0, 3000},
        ReadCase{
            "FirstByteReturnsAtOnce", {kMaxDword, kMaxDword, 4000, 0, 0}, "xy", 10, 2, 0, 3000},
        ReadCase{
            "FirstByteWaitsUpToTheConstant", {kMaxDword, kMaxDword, 60, 0, 0}, "", 10, 0, 60, 0},
        // 4096 x MAXDWORD ms does not fit in int64 nanoseconds: the bound is as good as none,
        // and the interval still ends the read.
        ReadCase{"HugeTotalBoundStillWaitsForTheInterval",
                 {20, kMaxDword, kMaxDword, 0, 0},
                 "hello",
                 4096,
                 5,
                 20,
                 3000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPosixTest, WrittenBytesReachTheOtherSide) {
  SetTimeouts({1, 0, 1000, 0, 1000});
  const std::string frame("\xc0\x00\x41\xdb\xdc\xc0", 6);
  uint32_t written = 0;
  ASSERT_TRUE(PlatSerialWrite(port_, frame.data(), static_cast<uint32_t>(frame.size()), &written));
  EXPECT_EQ(written, frame.size());
  EXPECT_EQ(Receive(frame.size()), frame);

  ASSERT_TRUE(PlatSerialWrite(port_, nullptr, 0, &written));
  EXPECT_EQ(written, 0u);
}

TEST_F(SerialPosixTest, WriteStopsAtItsBoundWhenThePeerDoesNotRead) {
  SetTimeouts({1, 0, 1000, 0, 50});
  const std::vector<uint8_t> big(1 << 20, 0x55);
  uint32_t written = 0;
  ASSERT_TRUE(PlatSerialWrite(port_, big.data(), static_cast<uint32_t>(big.size()), &written));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());

  const auto start = Clock::now();
  ASSERT_TRUE(PlatSerialWrite(port_, big.data(), 64, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_GE(MsSince(start), 50);
}

class SerialPurgeTest : public SerialPosixTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SerialPurgeTest, DropsUnreadReceivedBytes) {
  SetTimeouts({kMaxDword, 0, 0, 0, 0});
  Send("stale");
  AwaitReceived();
  ASSERT_TRUE(PlatSerialPurge(port_, GetParam()));

  char buffer[16];
  uint32_t got = 77;
  ASSERT_TRUE(PlatSerialRead(port_, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);

  Send("fresh");
  AwaitReceived();
  ASSERT_TRUE(PlatSerialRead(port_, buffer, sizeof buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "fresh");
}

INSTANTIATE_TEST_SUITE_P(Actions, SerialPurgeTest, ::testing::Values(8u, 12u, 15u),
                         [](const auto& info) { return "Purge" + std::to_string(info.param); });

// A completed write has reached the kernel only; on a pty it waits in the peer's input, where
// an immediate TCOFLUSH on the slave would destroy it (more often than not). A transmit-clear
// without abort lets it out.
TEST_F(SerialPosixTest, TransmitClearKeepsCompletedWrites) {
  SetTimeouts({1, 0, 1000, 0, 1000});
  const std::string frame("\xc0\x00\x03\x0c\x00\xc0", 6);
  for (uint32_t actions : {SERIAL_PURGE_TXCLEAR, SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << "purge " << actions << ", round " << round);
      uint32_t written = 0;
      ASSERT_TRUE(
          PlatSerialWrite(port_, frame.data(), static_cast<uint32_t>(frame.size()), &written));
      ASSERT_EQ(written, frame.size());
      ASSERT_TRUE(PlatSerialPurge(port_, actions));
      ASSERT_EQ(Receive(frame.size()), frame);
    }
  }
}

// ----- event wait ----------------------------------------------------------------------------

TEST_F(SerialPosixTest, WaitReportsReceivedCharactersWhileUnreadBytesRemain) {
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR | SERIAL_EV_BREAK | SERIAL_EV_ERR));
  Send("x");
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t events = 0;
    ASSERT_TRUE(PlatSerialWaitEvent(port_, &events));
    EXPECT_EQ(events, SERIAL_EV_RXCHAR) << "pass " << pass;
  }
}

// A call blocked on another thread and what releases it.
enum class Blocked { Wait, WaitWithoutRxBitWhileBytesWait, Read };
enum class Release { MaskChange, MaskZero, PurgeAbort, Close };

struct ReleaseCase {
  const char* name;
  Blocked call;
  Release release;
  bool result;
  uint32_t error;  // last-error when the result is false
};
void PrintTo(const ReleaseCase& c, std::ostream* os) {
  *os << c.name;
}

class SerialReleaseTest : public SerialPosixTest,
                          public ::testing::WithParamInterface<ReleaseCase> {
 protected:
  void ReleaseOnce(Release r) {
    switch (r) {
      // The same mask again: a change of mask, whatever its value, ends the wait.
      case Release::MaskChange:
        PlatSerialSetEventMask(port_, mask_);
        break;
      case Release::MaskZero:
        PlatSerialSetEventMask(port_, 0);
        break;
      case Release::PurgeAbort:
        PlatSerialPurge(port_, 15);
        break;
      case Release::Close:
        PlatSerialClose(port_);
        port_ = PLAT_SERIAL_NONE;
        break;
    }
  }

  uint32_t mask_ = SERIAL_EV_RXCHAR;
};

TEST_P(SerialReleaseTest, ReleasesTheBlockedCall) {
  const ReleaseCase& c = GetParam();
  SetTimeouts({0, 0, 0, 0, 0});  // reads without any bound
  if (c.call == Blocked::WaitWithoutRxBitWhileBytesWait) {
    Send("pending");
    AwaitReceived();
    mask_ = SERIAL_EV_BREAK | SERIAL_EV_ERR;
  }
  ASSERT_TRUE(PlatSerialSetEventMask(port_, mask_));

  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  bool result = false;
  uint32_t out = 99;
  uint32_t error = 0;
  const PlatSerial port = port_;
  std::thread waiter([&] {
    started = true;
    uint8_t buffer[16];
    result = c.call == Blocked::Read ? PlatSerialRead(port, buffer, sizeof buffer, &out)
                                     : PlatSerialWaitEvent(port, &out);
    error = PlatGetLastError();
    done = true;
  });
  while (!started)
    std::this_thread::yield();

  // Close counts only once, after giving the call time to block.
  if (c.release == Release::Close) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ReleaseOnce(c.release);
    PokeUntilDone(done, nullptr);
  } else {
    PokeUntilDone(done, [&] { ReleaseOnce(c.release); });
  }
  waiter.join();

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(out, 0u);
  if (!c.result) {
    EXPECT_EQ(error, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SerialReleaseTest,
    ::testing::Values(ReleaseCase{"WaitByMaskChange", Blocked::Wait, Release::MaskChange, true, 0},
                      ReleaseCase{"WaitByMaskZero", Blocked::Wait, Release::MaskZero, true, 0},
                      ReleaseCase{"WaitByAbort", Blocked::Wait, Release::PurgeAbort, true, 0},
                      ReleaseCase{"WaitByClose", Blocked::Wait, Release::Close, false, ECANCELED},
                      ReleaseCase{"MaskedOutBytesDoNotEndTheWait",
                                  Blocked::WaitWithoutRxBitWhileBytesWait, Release::MaskChange,
                                  true, 0},
                      ReleaseCase{"ReadByAbort", Blocked::Read, Release::PurgeAbort, true, 0},
                      ReleaseCase{"ReadByClose", Blocked::Read, Release::Close, false, ECANCELED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPosixTest, HungUpLineNeitherSpinsNorIgnoresTheMask) {
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
  CloseMaster();

  std::atomic<bool> done{false};
  bool result = false;
  uint32_t events = 99;
  int64_t cpuMs = 0;
  const PlatSerial port = port_;
  std::thread waiter([&] {
    timespec a;
    timespec b;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    result = PlatSerialWaitEvent(port, &events);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    cpuMs = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1'000'000;
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PokeUntilDone(done, [this] { PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR); });
  waiter.join();

  EXPECT_TRUE(result);
  EXPECT_EQ(events, 0u) << "a hung-up line has nothing to read";
  // A busy loop would burn about the 300 ms it waited.
  EXPECT_LT(cpuMs, 150);
}

// Mask changes and aborts while no wait is under way, and the extra releases that reach a
// wait just as it ends, must not release a later wait: it still waits for received bytes.
TEST_F(SerialPosixTest, ReleasesOutsideAWaitDoNotEndTheNextOne) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // A wait released by a mask change, poked repeatedly so that releases also arrive while
    // it returns.
    ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
    std::atomic<bool> done{false};
    uint32_t events = 99;
    const PlatSerial port = port_;
    std::thread released([&] {
      PlatSerialWaitEvent(port, &events);
      done = true;
    });
    PokeUntilDone(done, [this] { PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR); });
    released.join();
    EXPECT_EQ(events, 0u);
    // Releases with no wait under way.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
      ASSERT_TRUE(PlatSerialPurge(port_, 15));
    }

    std::atomic<bool> waited{false};
    events = 99;
    std::thread waiter([&] {
      PlatSerialWaitEvent(port, &events);
      waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(waited.load()) << "released by a signal meant for no one";
    Send("z");
    PokeUntilDone(waited, nullptr);
    waiter.join();
    EXPECT_EQ(events, SERIAL_EV_RXCHAR);
    ASSERT_TRUE(PlatSerialPurge(port_, 8));
  }
}

// The low-latency profile's reads (MAXDWORD, MAXDWORD, 1000): a read that is already waiting
// when the bytes arrive returns with them at once, not at the 1000 ms bound, and a read with
// nothing to come ends at the bound with nothing.
TEST_F(SerialPosixTest, LowLatencyReadReturnsWithBytesThatArriveWhileItWaits) {
  SetTimeouts({kMaxDword, kMaxDword, 1000, 0, 1000});
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Send("late");
  });
  uint8_t buffer[4096];
  uint32_t got = 0;
  std::string received;
  const auto start = Clock::now();
  // The pty may hand the four bytes over in more than one piece; each read ends at once.
  while (received.size() < 4 && MsSince(start) < 5000) {
    ASSERT_TRUE(PlatSerialRead(port_, buffer, sizeof buffer, &got));
    received.append(buffer, buffer + got);
  }
  const int64_t elapsed = MsSince(start);
  sender.join();
  EXPECT_EQ(received, "late");
  EXPECT_LT(elapsed, 900) << "ended by the bound, not by the bytes";

  got = 77;
  const auto quiet = Clock::now();
  ASSERT_TRUE(PlatSerialRead(port_, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_GE(MsSince(quiet), 1000);
}

}  // namespace

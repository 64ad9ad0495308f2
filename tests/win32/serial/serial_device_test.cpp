// The Win32 serial device on a COM port that Wine maps onto a pseudo-terminal
// (wine_com_driver). BCSP_TEST_COM names the port ("COM41") and BCSP_TEST_PEER what holds the
// master side: "echo" writes back every byte (SerialDevice), "silent" never reads, so writes
// fill the line and block (SerialDeviceSilentPeer). Tests for another peer are skipped.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/serial_map.h"
#include "platform/win32/win32_serial.h"
#include "support/platform.h"

namespace {

std::wstring TestPort() {
  const char* name = std::getenv("BCSP_TEST_COM");
  return name != nullptr ? std::wstring(name, name + std::strlen(name)) : std::wstring();
}

std::string TestPeer() {
  const char* peer = std::getenv("BCSP_TEST_PEER");
  return peer != nullptr ? peer : "";
}

constexpr uint32_t kNoTimeouts[5] = {0, 0, 0, 0, 0};

PortTimeouts Timeouts(const uint32_t (&v)[5]) {
  return PortTimeouts{v[0], v[1], v[2], v[3], v[4]};
}

// A result from another thread, with the last-error code it left.
struct Outcome {
  std::atomic<bool> done{false};
  bool result = false;
  uint32_t value = 0xDEADBEEF;
  uint32_t error = 0;
};

class SerialDevice : public ::testing::Test {
 protected:
  explicit SerialDevice(const char* peer = "echo") : peer_(peer) {}

  void SetUp() override {
    name_ = TestPort();
    if (name_.empty()) {
      GTEST_SKIP() << "BCSP_TEST_COM is not set (run through wine_com_driver)";
    }
    if (TestPeer() != peer_) {
      GTEST_SKIP() << "needs the " << peer_ << " peer";
    }
    port_ = PlatSerialOpen(name_.c_str());
    ASSERT_NE(port_, PLAT_SERIAL_NONE) << "last error " << PlatGetLastError();
    const PortTimeouts none = Timeouts(kNoTimeouts);
    ASSERT_TRUE(PlatSerialSetTimeouts(port_, &none));
    ASSERT_TRUE(PlatSerialPurge(port_, SERIAL_PURGE_RXCLEAR));
  }
  void TearDown() override {
    if (port_ != PLAT_SERIAL_NONE) PlatSerialClose(port_);
  }

  void Close() {
    ASSERT_TRUE(PlatSerialClose(port_));
    port_ = PLAT_SERIAL_NONE;
  }

  void Write(const std::string& text) {
    uint32_t written = 0;
    ASSERT_TRUE(PlatSerialWrite(port_, text.data(), static_cast<uint32_t>(text.size()), &written));
    ASSERT_EQ(written, text.size());
  }

  // Reads until `count` bytes have come, waiting for each batch with the event wait, as the
  // Rx thread does.
  std::string ReadEcho(size_t count) {
    std::string got;
    const PortTimeouts quiet{1, 0, 1000, 0, 1000};
    EXPECT_TRUE(PlatSerialSetTimeouts(port_, &quiet));
    while (got.size() < count) {
      EXPECT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
      uint32_t events = 0;
      if (!PlatSerialWaitEvent(port_, &events)) {
        ADD_FAILURE() << "wait failed: " << PlatGetLastError();
        break;
      }
      if ((events & SERIAL_EV_RXCHAR) == 0) continue;
      char buffer[4096];
      uint32_t n = 0;
      EXPECT_TRUE(PlatSerialRead(port_, buffer, sizeof buffer, &n));
      got.append(buffer, n);
    }
    return got;
  }

  // Starts an event wait on another thread.
  std::thread WaitOn(Outcome* out) {
    return std::thread([this, out] {
      out->result = PlatSerialWaitEvent(port_, &out->value);
      out->error = PlatGetLastError();
      out->done.store(true);
    });
  }

  const std::string peer_;
  std::wstring name_;
  PlatSerial port_ = PLAT_SERIAL_NONE;
};

class SerialDeviceSilentPeer : public SerialDevice {
 protected:
  SerialDeviceSilentPeer() : SerialDevice("silent") {}

  // Starts a write larger than the line holds on another thread.
  std::thread WriteOn(Outcome* out) {
    return std::thread([this, out] {
      out->result =
          PlatSerialWrite(port_, flood_.data(), static_cast<uint32_t>(flood_.size()), &out->value);
      out->error = PlatGetLastError();
      out->done.store(true);
    });
  }

  const std::vector<uint8_t> flood_ = std::vector<uint8_t>(4 << 20, 0x55);
};

TEST_F(SerialDevice, OpensEveryNameFormAndRefusesASecondOpener) {
  Close();
  const std::wstring forms[] = {name_, name_ + L":", L"\\\\.\\" + name_};
  for (const std::wstring& form : forms) {
    const PlatSerial port = PlatSerialOpen(form.c_str());
    ASSERT_NE(port, PLAT_SERIAL_NONE) << "last error " << PlatGetLastError();
    EXPECT_NE(port, 0u);
    // Exclusive, even where the driver would share (Wine does).
    EXPECT_EQ(PlatSerialOpen(name_.c_str()), PLAT_SERIAL_NONE);
    EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(PlatSerialClose(port));
  }
}

TEST_F(SerialDevice, ReportsAMissingDeviceAsZeroAndAnythingElseWithItsCode) {
  struct Case {
    const wchar_t* name;
    bool missing;
  };
  const Case cases[] = {{L"COM199", true}, {L"", true}, {L"\\\\.\\NUL", false}};
  for (const Case& c : cases) {
    PlatSetLastError(12345);
    EXPECT_EQ(PlatSerialOpen(c.name), PLAT_SERIAL_NONE) << std::wstring(c.name).size();
    if (c.missing) {
      EXPECT_EQ(PlatGetLastError(), 0u);
    } else {
      EXPECT_NE(PlatGetLastError(), 0u);
    }
  }
}

TEST_F(SerialDevice, AClosedHandleFailsEveryCall) {
  const PlatSerial old = port_;
  Close();
  SerialLineState state{};
  uint32_t n = 0;
  char byte = 0;
  EXPECT_FALSE(PlatSerialGetLineState(old, &state));
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(PlatSerialWrite(old, &byte, 1, &n));
  EXPECT_FALSE(PlatSerialRead(old, &byte, 1, &n));
  EXPECT_FALSE(PlatSerialWaitEvent(old, &n));
  EXPECT_FALSE(PlatSerialSetEventMask(old, 0));
  EXPECT_FALSE(PlatSerialClose(old));
  // A new open in the same slot does not bring the old handle back.
  port_ = PlatSerialOpen(name_.c_str());
  ASSERT_NE(port_, PLAT_SERIAL_NONE);
  EXPECT_NE(port_, old);
  EXPECT_FALSE(PlatSerialSetEventMask(old, 0));
}

// The handle is the device's own: the system's serial calls take it, CloseHandle cannot take
// it from under the backend, and once closed it names nothing.
TEST_F(SerialDevice, TheHandleIsTheDevicesOwnAndCannotBeClosedFromOutside) {
  HANDLE device = reinterpret_cast<HANDLE>(port_);
  SerialLineState state{};
  ASSERT_TRUE(PlatSerialGetLineState(port_, &state));
  state.baudRate = state.baudRate == 57600 ? 38400 : 57600;
  ASSERT_TRUE(PlatSerialSetLineState(port_, &state));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(device, &dcb)) << GetLastError();
  EXPECT_EQ(dcb.BaudRate, state.baudRate);
  COMMTIMEOUTS timeouts{};
  EXPECT_TRUE(GetCommTimeouts(device, &timeouts));
  EXPECT_TRUE(PurgeComm(device, PURGE_RXCLEAR));
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(device, &flags));
  EXPECT_NE(flags & HANDLE_FLAG_PROTECT_FROM_CLOSE, 0u);
  EXPECT_FALSE(CloseHandle(device));
  Write("still open");
  EXPECT_EQ(ReadEcho(10), "still open");

  Close();
  EXPECT_FALSE(GetCommState(device, &dcb));
  // Reopened again and again, it never comes back under a value that a closed port had.
  std::vector<PlatSerial> seen{reinterpret_cast<PlatSerial>(device)};
  for (int i = 0; i < 8; ++i) {
    port_ = PlatSerialOpen(name_.c_str());
    ASSERT_NE(port_, PLAT_SERIAL_NONE) << PlatGetLastError();
    for (PlatSerial old : seen)
      EXPECT_NE(port_, old) << i;
    seen.push_back(port_);
    Close();
  }
}

// Another process's object under the backend's lock name keeps the port only where the
// backend needs that object (a system that lets a second opener in: Wine); where the system
// refuses a second opener itself (Windows) nothing can be squatted.
TEST_F(SerialDevice, ANamedObjectSquattedByAnotherKeepsThePortOnlyWhereTheSystemShares) {
  Close();
  const std::wstring lockName =
      bcsp_win32::SerialLockName(bcsp_win32::SerialDevicePath(name_.c_str()));
  HANDLE squat = CreateEventW(nullptr, TRUE, FALSE, lockName.c_str());
  ASSERT_NE(squat, nullptr);
  struct Case {
    const char* what;
    bcsp_win32::SerialExclusion mode;
    bool opens;
  };
  const Case cases[] = {
      {"the system excludes", bcsp_win32::SerialExclusion::System, true},
      {"the system shares", bcsp_win32::SerialExclusion::NamedObject, false},
      {"as probed here (Wine shares)", bcsp_win32::SerialExclusion::Probe, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bcsp_win32::SetSerialExclusionForTest(c.mode);
    const PlatSerial port = PlatSerialOpen(name_.c_str());
    EXPECT_EQ(port != PLAT_SERIAL_NONE, c.opens) << PlatGetLastError();
    if (port != PLAT_SERIAL_NONE) {
      EXPECT_TRUE(PlatSerialClose(port));
    } else {
      EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    }
  }
  CloseHandle(squat);
  // With the squatter gone the probed open uses the object itself and keeps a second opener
  // out (the first test above shows that); here it simply opens again.
  bcsp_win32::SetSerialExclusionForTest(bcsp_win32::SerialExclusion::Probe);
  port_ = PlatSerialOpen(name_.c_str());
  EXPECT_NE(port_, PLAT_SERIAL_NONE);
}

TEST_F(SerialDevice, LineSettingsRoundTripAndFlowControlComesBackUnchanged) {
  SerialLineState before{};
  ASSERT_TRUE(PlatSerialGetLineState(port_, &before));
  for (uint32_t baud : {9600u, 57600u, 115200u, 921600u}) {
    SerialLineState state = before;
    state.baudRate = baud;
    state.byteSize = 8;
    state.parity = 0;
    state.stopBits = 2;
    state.parityCheck = 0;
    ASSERT_TRUE(PlatSerialSetLineState(port_, &state)) << baud;
    SerialLineState after{};
    ASSERT_TRUE(PlatSerialGetLineState(port_, &after));
    EXPECT_EQ(after.baudRate, baud);
    EXPECT_EQ(after.byteSize, 8);
    EXPECT_EQ(after.stopBits, 2);
    EXPECT_EQ(after.ctsFlow, before.ctsFlow);
    EXPECT_EQ(after.xonXoff, before.xonXoff);
  }
  SerialLineState bad = before;
  bad.byteSize = 9;
  EXPECT_FALSE(PlatSerialSetLineState(port_, &bad));
  EXPECT_EQ(PlatGetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(PlatSerialSetQueues(port_, 4096, 4096));
}

TEST_F(SerialDevice, WrittenBytesReachThePeerAndItsBytesAreRead) {
  const std::string text = "hello, line";
  Write(text);
  EXPECT_EQ(ReadEcho(text.size()), text);
  // A frame-sized burst, too.
  std::string burst;
  for (int i = 0; i < 3000; ++i)
    burst += static_cast<char>(i * 7);
  Write(burst);
  EXPECT_EQ(ReadEcho(burst.size()), burst);
}

// The overlapped handle: a write from one thread goes out while another is blocked in the
// event wait, and the echo then ends that wait with the received-character bit.
TEST_F(SerialDevice, AWriteGoesOutWhileAnotherThreadWaits) {
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR | SERIAL_EV_BREAK | SERIAL_EV_ERR));
  Outcome out;
  std::thread waiter = WaitOn(&out);
  Write("x");
  waiter.join();
  EXPECT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.value, SERIAL_EV_RXCHAR);
  char byte = 0;
  uint32_t n = 0;
  ASSERT_TRUE(PlatSerialRead(port_, &byte, 1, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(byte, 'x');
}

TEST_F(SerialDevice, AMaskChangeReleasesTheWaitWithNoEvents) {
  struct Case {
    uint32_t waitedWith;
    uint32_t next;
  };
  const Case cases[] = {{SERIAL_EV_RXCHAR, 0},
                        {SERIAL_EV_RXCHAR, SERIAL_EV_RXCHAR | SERIAL_EV_BREAK | SERIAL_EV_ERR},
                        {SERIAL_EV_BREAK | SERIAL_EV_ERR, SERIAL_EV_RXCHAR},
                        {0, SERIAL_EV_RXCHAR}};  // a mask of 0 waits for the change too
  for (const Case& c : cases) {
    const uint32_t next = c.next;
    ASSERT_TRUE(PlatSerialSetEventMask(port_, c.waitedWith));
    Outcome out;
    std::thread waiter = WaitOn(&out);
    // Until the waiter is inside, a mask change would only come before it; keep changing it
    // until the wait ends, as each change is meant to release a wait under way.
    while (!out.done.load()) {
      ASSERT_TRUE(PlatSerialSetEventMask(port_, next));
      Sleep(1);
    }
    waiter.join();
    EXPECT_TRUE(out.result) << out.error;
    EXPECT_EQ(out.value, 0u) << "mask " << next;
  }
}

uint64_t ProcessCpuMs() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    return ((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) / 10000;
  };
  return ms(kernel) + ms(user);
}

// A wait on a quiet line blocks rather than spins, also where the driver's own wait cannot
// block (Wine on a pty ends every WaitCommEvent at once without bits). What is measured is
// the processor time spent while the wait lasts, not how long anything takes.
TEST_F(SerialDevice, AWaitOnAQuietLineDoesNotSpin) {
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR | SERIAL_EV_BREAK | SERIAL_EV_ERR));
  Outcome out;
  const uint64_t before = ProcessCpuMs();
  std::thread waiter = WaitOn(&out);
  Sleep(300);
  const uint64_t spent = ProcessCpuMs() - before;
  EXPECT_FALSE(out.done.load());
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
  waiter.join();
  // A retry loop would burn most of the 300 ms; a blocked wait, next to nothing.
  EXPECT_LT(spent, 30u);
}

// From the backend's timer thread, as a timer callback of the transport would: one timer
// changes the mask under a blocked wait, a second closes the port under a blocked read.
TEST_F(SerialDevice, TimerCallbacksReleaseTheWaitAndCloseUnderARead) {
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
  struct Shared {
    PlatSerial port;
    std::atomic<int> masks{0};
    std::atomic<bool> closed{false};
  } shared{port_};
  auto changeMask = [](uint32_t, uintptr_t user) {
    auto* sh = reinterpret_cast<Shared*>(user);
    if (PlatSerialSetEventMask(sh->port, SERIAL_EV_RXCHAR)) sh->masks.fetch_add(1);
  };
  auto closePort = [](uint32_t, uintptr_t user) {
    auto* sh = reinterpret_cast<Shared*>(user);
    sh->closed.store(PlatSerialClose(sh->port));
  };
  const uintptr_t user = reinterpret_cast<uintptr_t>(&shared);
  // Armed again until one lands while the wait is under way.
  Outcome wait;
  std::thread waiter = WaitOn(&wait);
  while (!wait.done.load()) {
    ASSERT_NE(PlatTimerSet(5, 1, changeMask, user, PLAT_TIMER_ONESHOT), 0u);
    Sleep(10);
  }
  waiter.join();
  EXPECT_TRUE(wait.result);
  EXPECT_EQ(wait.value, 0u);
  EXPECT_GE(shared.masks.load(), 1);

  ASSERT_NE(PlatTimerSet(20, 1, closePort, user, PLAT_TIMER_ONESHOT), 0u);
  char buffer[16];
  uint32_t got = 99;
  EXPECT_FALSE(PlatSerialRead(port_, buffer, sizeof buffer, &got));  // no time-outs: blocks
  const uint32_t error = PlatGetLastError();
  // A read the close overtook before it began fails on the stale handle instead.
  EXPECT_TRUE(error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE) << error;
  EXPECT_EQ(got, 0u);
  while (!shared.closed.load())
    Sleep(1);
  port_ = PLAT_SERIAL_NONE;
}

// A mask change with no wait under way (the Rx thread sets the mask before each wait) does
// not end the next wait early.
TEST_F(SerialDevice, AMaskChangeBeforeTheWaitDoesNotReleaseIt) {
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
  Outcome out;
  std::thread waiter = WaitOn(&out);
  Write("y");
  waiter.join();
  EXPECT_TRUE(out.result);
  EXPECT_EQ(out.value, SERIAL_EV_RXCHAR);
}

TEST_F(SerialDevice, TheCloseReleasesAWaitAndABlockedRead) {
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR | SERIAL_EV_BREAK | SERIAL_EV_ERR));
  Outcome wait;
  Outcome read;
  std::thread waiter = WaitOn(&wait);
  std::thread reader([this, &read] {
    char buffer[16];
    // No time-outs: the read would wait for all 16 bytes.
    read.result = PlatSerialRead(port_, buffer, sizeof buffer, &read.value);
    read.error = PlatGetLastError();
    read.done.store(true);
  });
  Sleep(20);  // lets both calls get under way; they end either way
  Close();
  waiter.join();
  reader.join();
  EXPECT_FALSE(wait.result);
  EXPECT_EQ(wait.value, 0u);
  EXPECT_EQ(wait.error, static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  // A read that the close overtook before it began fails on the stale handle instead.
  EXPECT_FALSE(read.result);
  EXPECT_TRUE(read.error == ERROR_OPERATION_ABORTED || read.error == ERROR_INVALID_HANDLE)
      << read.error;
}

TEST_F(SerialDevice, AReceiveAbortEndsABlockedReadWithWhatItHas) {
  Outcome read;
  std::thread reader([this, &read] {
    char buffer[16];
    read.result = PlatSerialRead(port_, buffer, sizeof buffer, &read.value);
    read.done.store(true);
  });
  while (!read.done.load()) {
    ASSERT_TRUE(PlatSerialPurge(port_, SERIAL_PURGE_RXABORT));
    Sleep(1);
  }
  reader.join();
  EXPECT_TRUE(read.result);
  EXPECT_EQ(read.value, 0u);
}

TEST_F(SerialDevice, AReceivePurgeDropsWhatHasArrived) {
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR));
  Write("z");  // one byte: it arrives whole or not at all
  uint32_t events = 0;
  ASSERT_TRUE(PlatSerialWaitEvent(port_, &events));
  ASSERT_EQ(events, SERIAL_EV_RXCHAR);
  ASSERT_TRUE(PlatSerialPurge(port_, SERIAL_PURGE_RXCLEAR));
  const PortTimeouts immediate{MAXDWORD, 0, 0, 0, 0};
  ASSERT_TRUE(PlatSerialSetTimeouts(port_, &immediate));
  char byte = 0;
  uint32_t n = 99;
  ASSERT_TRUE(PlatSerialRead(port_, &byte, 1, &n));
  EXPECT_EQ(n, 0u);
  // A transmit-clear (the close purges 12) still lets a completed write out.
  Write("after");
  ASSERT_TRUE(PlatSerialPurge(port_, SERIAL_PURGE_TXCLEAR));
  EXPECT_EQ(ReadEcho(5), "after");
}

TEST_F(SerialDevice, ReadsKeepTheirTimeouts) {
  struct Case {
    PortTimeouts timeouts;
  };
  const Case cases[] = {
      {{MAXDWORD, 0, 0, 0, 0}}, {{0, 0, 30, 0, 0}}, {{MAXDWORD, MAXDWORD, 30, 0, 0}}};
  for (const Case& c : cases) {
    ASSERT_TRUE(PlatSerialSetTimeouts(port_, &c.timeouts));
    char buffer[8];
    uint32_t n = 99;
    EXPECT_TRUE(PlatSerialRead(port_, buffer, sizeof buffer, &n)) << PlatGetLastError();
    EXPECT_EQ(n, 0u);
  }
}

// What a pty can show of the line-error calls: they succeed and report nothing.
TEST_F(SerialDevice, ClearErrorAndClearBreakSucceedOnAQuietLine) {
  uint32_t errors = 0xFF;
  EXPECT_TRUE(PlatSerialClearError(port_, &errors));
  EXPECT_EQ(errors, 0u);
  EXPECT_TRUE(PlatSerialClearError(port_, nullptr));
  EXPECT_TRUE(PlatSerialClearBreak(port_));
}

// Several threads change the mask while the Rx thread's pattern (set mask, wait, read) runs
// against the echo: every byte still arrives once, in order, and nothing hangs.
TEST_F(SerialDevice, MaskChangesFromOtherThreadsLoseNoBytes) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> changers;
  for (int i = 0; i < 3; ++i) {
    changers.emplace_back([this, &stop] {
      while (!stop.load()) {
        PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR);
        Sleep(1);
      }
    });
  }
  std::string sent;
  std::string got;
  for (int round = 0; round < 20; ++round) {
    const std::string chunk = "chunk" + std::to_string(round) + ";";
    Write(chunk);
    sent += chunk;
    got += ReadEcho(chunk.size());
  }
  stop.store(true);
  for (std::thread& t : changers)
    t.join();
  EXPECT_EQ(got, sent);
}

TEST_F(SerialDeviceSilentPeer, TheWriteTimeoutEndsAWriteWithWhatWentOut) {
  const PortTimeouts bounded{0, 0, 0, 0, 100};
  ASSERT_TRUE(PlatSerialSetTimeouts(port_, &bounded));
  uint32_t written = 0;
  ASSERT_TRUE(PlatSerialWrite(port_, flood_.data(), static_cast<uint32_t>(flood_.size()), &written))
      << PlatGetLastError();
  EXPECT_LT(written, flood_.size());
}

TEST_F(SerialDeviceSilentPeer, ATransmitAbortEndsABlockedWriteWithWhatWentOut) {
  Outcome out;
  std::thread writer = WriteOn(&out);
  while (!out.done.load()) {
    ASSERT_TRUE(PlatSerialPurge(port_, SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR));
    Sleep(1);
  }
  writer.join();
  EXPECT_TRUE(out.result) << out.error;
  EXPECT_LT(out.value, flood_.size());
}

// The close releases a write blocked on a full line while the event wait blocks too: the
// FSM thread and the Rx thread as the transport's close finds them.
TEST_F(SerialDeviceSilentPeer, TheCloseReleasesABlockedWriteAndTheWait) {
  ASSERT_TRUE(PlatSerialSetEventMask(port_, SERIAL_EV_RXCHAR | SERIAL_EV_BREAK | SERIAL_EV_ERR));
  Outcome write;
  Outcome wait;
  std::thread writer = WriteOn(&write);
  std::thread waiter = WaitOn(&wait);
  Sleep(50);  // lets both calls get under way; they end either way
  Close();
  writer.join();
  waiter.join();
  EXPECT_FALSE(write.result);
  EXPECT_TRUE(write.error == ERROR_OPERATION_ABORTED || write.error == ERROR_INVALID_HANDLE)
      << write.error;
  EXPECT_FALSE(wait.result);
  EXPECT_EQ(wait.value, 0u);
}

}  // namespace

// The allocation sweep: the whole life of a port (open, steady traffic, close) on the POSIX
// backend and a pseudo-terminal, with the failing allocator refusing the Nth allocation of the
// process (or every one from the Nth on), for N over the run. For every N: no abort, a close
// that ends, an open that fails cleanly or works, every packet whose send was accepted on the
// line or still pending at a reported reset (or, with memory gone for good, at the close), and
// no leak after the close (LeakSanitizer, in the ASan build).
//
// Each N runs in a child process forked afresh, so that state the library builds once per
// process (the timer service) is built under the failing allocator too. The parent is the
// controller: a cooperating WirePeer on the pty master, unaffected by the child's allocator.
//
// Length: BCSP_ALLOC_SWEEP_STRIDE=1 sweeps every N in both modes (minutes); without it a
// stride keeps each mode to about kCiRuns runs (tests/README.md).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bcsp/bcsp.h"
#include "fixtures/failing_alloc/failing_alloc.h"
#include "fixtures/wire_peer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define BCSP_SWEEP_LEAK_CHECK 1
#endif
#if defined(__SANITIZE_THREAD__)
#define BCSP_SWEEP_UNDER_TSAN 1
#endif

namespace {

using Clock = std::chrono::steady_clock;
using failalloc::Mode;

constexpr int kPackets = 40;
constexpr int kCiRuns = 45;
constexpr uint8_t kAclChannel = 6;

// What the child reports, written whole through a pipe (no allocation on its side).
struct SentReport {
  uint8_t opened;
  uint8_t accepted[kPackets];
  uint64_t callsAfterOpen;
  uint64_t callsAfterSends;
  uint64_t failuresSoFar;
};
struct FinalReport {
  uint8_t closed;
  uint8_t leaks;
  uint32_t lostNotices;
  // Sends accepted when the last lost-link notice came.
  uint32_t acceptedAtLastLoss;
  uint64_t calls;
};

// ----- the child: the host ---------------------------------------------------------------------

std::atomic<uint32_t> acceptedCount{0};
std::atomic<uint32_t> lostNotices{0};
std::atomic<uint32_t> acceptedAtLastLoss{0};

int32_t TakePacket(uintptr_t, PacketBuffer* packet) {
  free(packet);
  return 0;
}

void OnNotice(void*, uint32_t message, uintptr_t, uintptr_t lParam) {
  if (message == BCSP_WM_LINK_NOTICE && lParam == BCSP_LINK_NOTICE_LPARAM_LOST) {
    acceptedAtLastLoss.store(acceptedCount.load());
    lostNotices.fetch_add(1);
  }
}

bool WriteWhole(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void RunHost(const char* slave, uint64_t n, Mode mode, int report, int go) {
  RegisterAddRcvData(TakePacket);
  BcspAddNoticeListener(OnNotice, nullptr);
  // The host's packets are built before the allocator is armed: they are the test's, and
  // SendDataToInt copies what it sends.
  std::vector<PacketBuffer*> packets;
  for (int i = 0; i < kPackets; ++i) {
    auto* p = static_cast<PacketBuffer*>(malloc(4 + 9));
    const uint8_t acl[9] = {
        0x02, 0x01, 0x00, 0x04, 0x00, static_cast<uint8_t>(i), 0xA5, 0x5A, static_cast<uint8_t>(i)};
    p->length = sizeof acl;
    p->offset = 0;
    memcpy(p->storage, acl, sizeof acl);
    packets.push_back(p);
  }
  char name[256];
  snprintf(name, sizeof name, "%s", slave);

  SentReport sent{};
  failalloc::Arm(n, mode);
  const uintptr_t handle = OpenCommPort(name);
  sent.opened = handle != 0;
  sent.callsAfterOpen = failalloc::Calls();
  for (int i = 0; handle != 0 && i < kPackets; ++i) {
    sent.accepted[i] = SendDataToInt(packets[i]) > 0;
    if (sent.accepted[i]) acceptedCount.fetch_add(1);
  }
  sent.callsAfterSends = failalloc::Calls();
  sent.failuresSoFar = failalloc::Failures();
  WriteWhole(report, &sent, sizeof sent);
  char byte;
  while (read(go, &byte, 1) < 0 && errno == EINTR) {
  }

  FinalReport final{};
  final.closed = CloseCommPort(0) == 1;
  final.calls = failalloc::Calls();
  failalloc::Disarm();
  final.lostNotices = lostNotices.load();
  final.acceptedAtLastLoss = acceptedAtLastLoss.load();
  BcspRemoveNoticeListener(OnNotice, nullptr);
  for (PacketBuffer* p : packets)
    free(p);
  packets = {};
#ifdef BCSP_SWEEP_LEAK_CHECK
  final.leaks = __lsan_do_recoverable_leak_check() != 0;
#endif
  WriteWhole(report, &final, sizeof final);
  _exit(0);
}

// ----- the parent: the controller --------------------------------------------------------------

bool ReadWhole(int fd, void* data, size_t size, Clock::time_point deadline) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The ids the controller took in sequence on the ACL channel; a SYNC starts a new link.
std::vector<int> Delivered(const testkit::WirePeer& peer) {
  std::vector<int> ids;
  uint8_t expected = 0;
  for (const testkit::Frame& f : peer.Frames()) {
    if (f.IsLe(testkit::LeMsg::Sync)) expected = 0;
    if (f.reliable && f.channel == kAclChannel && f.seq == expected && f.payload.size() == 8) {
      ids.push_back(f.payload[4]);
      expected = static_cast<uint8_t>((expected + 1) & 7);
    }
  }
  return ids;
}

// Why a child that did not report ended: killed by a signal (an abort), exited, or still
// running at the bound (a hang, then ended by SIGKILL).
std::string Ended(const char* where, bool ended, int status) {
  if (!ended) return std::string("hang ") + where;
  if (WIFSIGNALED(status))
    return "died " + std::string(where) + " (signal " + std::to_string(WTERMSIG(status)) + ")";
  return "ended " + std::string(where) + " without a report";
}

struct Outcome {
  std::string failure;  // empty when every check held
  uint64_t calls = 0;   // allocations counted over the whole run
  uint64_t callsAfterOpen = 0;
};

class AllocSweepPosixTest : public ::testing::Test {
 public:
  // One run of the port's life with allocation `n` failing (Nth) or every one from `n` on.
  Outcome RunOnce(uint64_t n, Mode mode);

 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bcsp-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    registry_ = dir_ / "registry.reg";
    setenv("BCSP_REGISTRY", registry_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
  std::filesystem::path registry_;
};

Outcome AllocSweepPosixTest::RunOnce(uint64_t n, Mode mode) {
  Outcome out;
  std::error_code ignored;
  std::filesystem::remove(registry_, ignored);  // every run writes the defaults afresh
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {"no pty"};
  char slave[128];
  ptsname_r(master, slave, sizeof slave);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  int report[2];
  int go[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return {"no pipe"};

  const pid_t child = fork();
  if (child == 0) {
    close(master);
    close(report[0]);
    close(go[1]);
    RunHost(slave, n, mode, report[1], go[0]);
  }
  close(report[1]);
  close(go[0]);

  testkit::WirePeer peer([master](const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
      const ssize_t w = write(master, bytes.data() + done, bytes.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      } else {
        poll(nullptr, 0, 1);
      }
    }
  });
  peer.Cooperate();
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint8_t buffer[4096];
    while (!stop.load()) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN) != 0) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (got > 0) peer.OnLineBytes(buffer, static_cast<size_t>(got), ms.count());
      }
    }
  });

  auto finish = [&](std::string failure) {
    stop.store(true);
    reader.join();
    close(master);
    close(report[0]);
    close(go[1]);
    out.failure = std::move(failure);
    return out;
  };
  auto reap = [&](Clock::time_point deadline, int* status) {
    while (Clock::now() < deadline) {
      if (waitpid(child, status, WNOHANG) == child) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(child, SIGKILL);
    waitpid(child, status, 0);
    return false;
  };

  // The open may take its full 12 s (Rx start and link wait); more is a hang.
  SentReport sent{};
  int status = 0;
  if (!ReadWhole(report[0], &sent, sizeof sent, Clock::now() + std::chrono::seconds(30))) {
    // A child that died has closed the pipe: give it a moment to be reaped.
    const bool ended = reap(Clock::now() + std::chrono::seconds(2), &status);
    return finish(Ended("in open or sends", ended, status));
  }
  out.callsAfterOpen = sent.callsAfterOpen;
  std::vector<int> accepted;
  for (int i = 0; i < kPackets; ++i) {
    if (sent.accepted[i]) accepted.push_back(i);
  }
  // Until everything accepted is on the line, or the line has been quiet for longer than a
  // retransmission period (shorter once memory has gone for good: nothing can be framed).
  const auto quietFor = std::chrono::milliseconds(mode == Mode::Nth ? 700 : 150);
  size_t frames = peer.FrameCount();
  auto lastChange = Clock::now();
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (Delivered(peer) != accepted && Clock::now() < limit &&
         Clock::now() - lastChange < quietFor) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (peer.FrameCount() != frames) {
      frames = peer.FrameCount();
      lastChange = Clock::now();
    }
  }
  const std::vector<int> delivered = Delivered(peer);
  const char goByte = 1;
  WriteWhole(go[1], &goByte, 1);

  FinalReport final{};
  const bool reported =
      ReadWhole(report[0], &final, sizeof final, Clock::now() + std::chrono::seconds(20));
  const bool ended = reap(Clock::now() + std::chrono::seconds(5), &status);
  out.calls = final.calls;
  if (!reported || !ended) {
    return finish(Ended("in close", ended, status));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return finish("child failed");
  if (!final.closed) return finish("CloseCommPort did not answer 1");
  if (final.leaks) return finish("leak after close (see the report above)");

  // Delivered in order and at most once: a subsequence of what was accepted.
  size_t at = 0;
  for (int id : delivered) {
    while (at < accepted.size() && accepted[at] != id)
      ++at;
    if (at == accepted.size()) return finish("delivered out of order, twice or unasked");
    ++at;
  }
  for (int id : accepted) {
    if (std::find(delivered.begin(), delivered.end(), id) != delivered.end()) continue;
    const uint32_t position =
        static_cast<uint32_t>(std::find(accepted.begin(), accepted.end(), id) - accepted.begin());
    // Lost with the link: accepted before a reported reset.
    if (final.lostNotices > 0 && position < final.acceptedAtLastLoss) continue;
    // Memory gone for good: still waiting for a frame at the close, behind every delivery.
    if (mode == Mode::FromN && position >= delivered.size()) continue;
    return finish("accepted packet " + std::to_string(id) + " neither sent nor reset");
  }
  return finish("");
}

uint64_t StrideFor(uint64_t span) {
  if (const char* text = std::getenv("BCSP_ALLOC_SWEEP_STRIDE")) {
    const long long stride = std::atoll(text);
    if (stride > 0) return static_cast<uint64_t>(stride);
  }
  return std::max<uint64_t>(1, (span + kCiRuns - 1) / kCiRuns);
}

void Sweep(AllocSweepPosixTest* test, Mode mode, uint64_t total, uint64_t offset) {
  const uint64_t stride = StrideFor(total);
  for (uint64_t n = 1 + offset % stride; n <= total + 1; n += stride) {
    const Outcome o = test->RunOnce(n, mode);
    EXPECT_EQ(o.failure, "") << (mode == Mode::Nth ? "allocation " : "allocations from ") << n
                             << (mode == Mode::Nth ? " failing" : " on failing") << " (of " << total
                             << ")";
  }
}

// A run without failures counts the allocations the sweep goes over.
uint64_t CountAllocations(AllocSweepPosixTest* test) {
  const Outcome clean = test->RunOnce(UINT64_MAX, Mode::Nth);
  EXPECT_EQ(clean.failure, "");
  EXPECT_GT(clean.calls, 0u);
  std::printf("a run makes %llu allocations, %llu of them in the open; stride %llu\n",
              static_cast<unsigned long long>(clean.calls),
              static_cast<unsigned long long>(clean.callsAfterOpen),
              static_cast<unsigned long long>(StrideFor(clean.calls)));
  return clean.calls;
}

TEST_F(AllocSweepPosixTest, EachAllocationFailingOnce) {
#ifdef BCSP_SWEEP_UNDER_TSAN
  GTEST_SKIP() << "forks a child per run; the normal and ASan builds run it";
#endif
  const uint64_t total = CountAllocations(this);
  Sweep(this, Mode::Nth, total, 0);
}

TEST_F(AllocSweepPosixTest, EveryAllocationFailingFromN) {
#ifdef BCSP_SWEEP_UNDER_TSAN
  GTEST_SKIP() << "forks a child per run; the normal and ASan builds run it";
#endif
  const uint64_t total = CountAllocations(this);
  Sweep(this, Mode::FromN, total, StrideFor(total) / 2);
}

}  // namespace

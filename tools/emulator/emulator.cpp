#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "peer_rate.h"
#include "uart_line.h"

namespace bcsp_tools {

namespace {

// The thread wakes at least this often, so a missed wake-up costs little.
constexpr EmuTime kMaxWait = std::chrono::milliseconds(100);
// A descriptor that takes no bytes for this long (nobody reading the line) loses what waits,
// as a UART would lose bytes into a disconnected cable.
constexpr EmuTime kWriteStall = std::chrono::seconds(2);
// Bytes read per call; several calls per wake-up while more is there.
constexpr size_t kReadChunk = 4096;
constexpr int kReadsPerWake = 16;
// With exactPacing, how long before a deadline the thread stops sleeping and polls.
constexpr EmuTime kSpinWindow = std::chrono::microseconds(200);

EmuTime Now() {
  return std::chrono::duration_cast<EmuTime>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

ControllerEmulator::ControllerEmulator(EmulatorConfig config, HciSide* hci, BccmdHandler* bccmd)
    : config_(std::move(config)),
      hci_(hci),
      bccmd_(bccmd),
      counters_(std::make_unique<EmulatorCounters>()) {}

// A std::thread destroyed while still joinable terminates the program, so the join in Stop has to
// happen first.
ControllerEmulator::~ControllerEmulator() {
  Stop();
}

bool ControllerEmulator::Start(int fd) {
  if (running_.load() || fd < 0) return false;
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    close(wakePipe_[0]);
    close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
    return false;
  }
  fd_ = fd;
  baud_ = config_.baud;
  outgoing_.clear();
  stalledSince_ = kEmuNever;
  line_ = std::make_unique<FaultLine>(config_, counters_.get(), static_cast<LineSink*>(this), hci_,
                                      bccmd_);
  stopping_.store(false);
  running_.store(true);
  {
    std::lock_guard<std::mutex> guard(postLock_);
    accepting_ = true;
  }
  try {
    thread_ = std::thread(&ControllerEmulator::Main, this);
  } catch (const std::system_error&) {
    running_.store(false);
    std::lock_guard<std::mutex> guard(postLock_);
    accepting_ = false;
    close(wakePipe_[0]);
    close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
    line_.reset();
    fd_ = -1;
    return false;
  }
  return true;
}

void ControllerEmulator::Stop() {
  if (!running_.load()) return;
  stopping_.store(true);
  {
    // Post from other threads (an H4 reader) wakes through the pipe under this lock: once
    // it is closed here, nothing writes to it any more.
    std::lock_guard<std::mutex> guard(postLock_);
    accepting_ = false;
    Wake();
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> guard(postLock_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
    posted_.clear();
  }
  outgoing_.clear();
  line_.reset();
  fd_ = -1;
  state_.store(EmulatorLinkState::Stopped);
  running_.store(false);
}

// The result can be ignored: if the pipe is full, the bytes already in it make it readable, which
// is all the wait needs.
void ControllerEmulator::Wake() {
  const uint8_t one = 1;
  (void)!write(wakePipe_[1], &one, 1);
}

// Goes through Post because only the emulator thread may touch the core; the call returns without
// waiting for the reboot.
void ControllerEmulator::Restart(uint32_t ignoreSyncMs) {
  Post([ignoreSyncMs](FaultLine& line, EmuTime now) {
    line.Core().Restart(now, RebootKind::Restart, ignoreSyncMs);
  });
}

void ControllerEmulator::Post(std::function<void(FaultLine&, EmuTime)> work) {
  std::lock_guard<std::mutex> guard(postLock_);
  if (!accepting_) return;
  posted_.push_back(std::move(work));
  Wake();
}

void ControllerEmulator::RunPosted() {
  std::vector<std::function<void(FaultLine&, EmuTime)>> work;
  {
    std::lock_guard<std::mutex> guard(postLock_);
    // Swapping lets the work run without the lock, so a posted function may itself call Post. What
    // it adds runs on the next pass of the loop.
    work.swap(posted_);
  }
  for (auto& w : work)
    w(*line_, Now());
}

void ControllerEmulator::Main() {
  // A deadline is met to the microsecond, not within the default 50 us of slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  line_->Start(Now());
  state_.store(line_->Core().State());
  while (!stopping_.load()) {
    EmuTime now = Now();
    if (line_->NextDeadline() <= now) line_->OnTimers(now);
    RunPosted();
    FlushWrites(Now());
    state_.store(line_->Core().State());

    now = Now();
    EmuTime wait = std::clamp(line_->NextDeadline() - now, EmuTime{0}, kMaxWait);
    // A sleep ends tens of microseconds late; the last stretch is polled instead.
    if (config_.exactPacing) wait = wait > kSpinWindow ? wait - kSpinWindow : EmuTime{0};
    const bool full = line_->Baud() != 0 && line_->Held() >= FaultLine::kRxHold;
    pollfd fds[2] = {
        {fd_, static_cast<short>((full ? 0 : POLLIN) | (outgoing_.empty() ? 0 : POLLOUT)), 0},
        {wakePipe_[0], POLLIN, 0}};
    timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                     static_cast<long>(wait.count() % 1'000'000'000)};
    if (ppoll(fds, 2, &timeout, nullptr) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) {
      uint8_t drain[64];
      while (read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !full) ReadAvailable();
  }
}

void ControllerEmulator::ReadAvailable() {
  uint8_t buffer[kReadChunk];
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      counters_->bytesRead += static_cast<uint64_t>(n);
      if (config_.checkPeerRate) {
        const std::vector<uint8_t> read = AcrossRates(buffer, static_cast<size_t>(n), true);
        line_->TakeIn(read.data(), read.size(), Now());
      } else {
        line_->TakeIn(buffer, static_cast<size_t>(n), Now());
      }
      // A short read means the descriptor has been emptied for now, which saves a further call
      // just to get EAGAIN.
      if (static_cast<size_t>(n) < sizeof buffer) return;
      if (line_->Baud() != 0 && line_->Held() >= FaultLine::kRxHold) return;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // EIO (no slave open) or end of file: nothing to read for a while; do not spin.
    pollfd wake{wakePipe_[0], POLLIN, 0};
    // Pausing on the pipe lets Stop or Post cut the 10 ms short. The byte is left there for Main
    // to drain.
    poll(&wake, 1, 10);
    return;
  }
}

std::vector<uint8_t> ControllerEmulator::AcrossRates(const uint8_t* bytes, size_t count,
                                                     bool towardsChip) const {
  const uint32_t ours = line_->Baud();
  // Asked anew for each chunk, so a host that changes its speed is noticed at the next read or
  // write.
  const uint32_t host = PeerLineRate(fd_);
  // Unpaced, or a descriptor that cannot tell: nothing to compare.
  if (ours == 0 || host == 0) return std::vector<uint8_t>(bytes, bytes + count);
  return towardsChip ? ReceiveAtRate(bytes, count, host, ours)
                     : ReceiveAtRate(bytes, count, ours, host);
}

// Queues its own copy of the frame behind earlier ones, then tries to write at once rather than on
// the next pass of the loop.
void ControllerEmulator::Write(const uint8_t* bytes, size_t count, EmuTime now) {
  outgoing_.push_back(Outgoing{config_.checkPeerRate ? AcrossRates(bytes, count, false)
                                                     : std::vector<uint8_t>(bytes, bytes + count),
                               0});
  FlushWrites(now);
}

void ControllerEmulator::FlushWrites(EmuTime now) {
  while (!outgoing_.empty()) {
    Outgoing& o = outgoing_.front();
    const ssize_t n = write(fd_, o.bytes.data() + o.done, o.bytes.size() - o.done);
    if (n > 0) {
      counters_->bytesWritten += static_cast<uint64_t>(n);
      // A frame stays at the front until its last byte is taken: if 60 of 100 bytes go out, the
      // next write offers the remaining 40.
      o.done += static_cast<size_t>(n);
      stalledSince_ = kEmuNever;
      if (o.done == o.bytes.size()) outgoing_.pop_front();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The clock starts at the first refusal and any byte taken resets it, so a slow reader loses
      // nothing. After more than 2 s without progress the whole queue goes, including a
      // half-written frame.
      if (stalledSince_ == kEmuNever) stalledSince_ = now;
      if (now - stalledSince_ > kWriteStall) {
        outgoing_.clear();
        stalledSince_ = kEmuNever;
      }
      return;  // POLLOUT tells us when there is room
    }
    // EIO and friends: the other end is gone; lose the frame and do not spin.
    outgoing_.pop_front();
  }
}

}  // namespace bcsp_tools

// The emulator's own turnaround on a pseudo-terminal: a reliable frame written to the slave,
// until its acknowledgement can be read there, beside the raw echo of the same pty pair (a
// thread copying the master's bytes back). Unpaced and paced at 921600 and 3000000 baud; for
// a paced line the modelled line time of both frames (the frame in, the ack out) is shown and
// taken off, since the emulator releases each frame at the end of its line time by design.
//
// Prints figures only; nothing here passes or fails.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "codec/packet.h"
#include "codec/slip.h"
#include "emulator.h"
#include "pty.h"
#include "support/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using bcsp_tools::ControllerEmulator;
using bcsp_tools::EmulatorConfig;

constexpr int kRounds = 2000;
constexpr uint8_t kSync[4] = {0xDA, 0xDC, 0xED, 0xED};
constexpr uint8_t kSyncResp[4] = {0xAC, 0xAF, 0xEF, 0xEE};
constexpr uint8_t kConf[4] = {0xAD, 0xEF, 0xAC, 0xED};
constexpr uint8_t kConfResp[4] = {0xDE, 0xAD, 0xD0, 0xD0};

Bytes Frame(uint8_t channel, const uint8_t* payload, size_t length, bool reliable, uint8_t seq,
            uint8_t ack) {
  PacketBuffer* p = AllocPacket(static_cast<uint16_t>(BCSP_HEADER_SIZE + length), 0);
  uint8_t* h = p->storage;
  h[0] = static_cast<uint8_t>((reliable ? HEADER_RELIABLE : 0) | ((ack & 7) << 3) | (seq & 7));
  SetHeaderChannelLength(h, channel, static_cast<uint16_t>(length));
  if (length != 0) std::memcpy(h + BCSP_HEADER_SIZE, payload, length);
  PacketBuffer* f = FramePacket(p);
  Bytes bytes(PacketData(f), PacketData(f) + f->length);
  PlatFree(p);
  PlatFree(f);
  return bytes;
}

// The slave's end: writes frames, reads and decodes what comes back.
class Host {
 public:
  explicit Host(int fd) : fd_(fd) {}
  void Write(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = write(fd_, b.data() + done, b.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  // The next decoded packet's header byte 0 and channel and first payload byte; false after
  // `ms` without one.
  bool Next(uint8_t* channel, uint8_t* first, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (got_.empty()) {
      pollfd in{fd_, POLLIN, 0};
      if (poll(&in, 1, 1) > 0) {
        uint8_t buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0)
          SlipDecodeWith(&decoder_, buf, static_cast<uint32_t>(n), &Deliver, this, &Accept);
      }
      if (got_.empty() && Clock::now() > until) return false;
    }
    *channel = got_.front().first;
    *first = got_.front().second;
    got_.erase(got_.begin());
    return true;
  }

 private:
  static bool Accept(PacketBuffer* p, uint32_t* collected) {
    return CheckRxPacket(p, collected) == RX_CHECK_OK;
  }
  static void Deliver(void* c, uint16_t, PacketBuffer* p) {
    auto* self = static_cast<Host*>(c);
    const uint8_t* h = p->storage;
    self->got_.push_back({HeaderChannel(h), HeaderPayloadLength(h) ? h[4] : uint8_t{0}});
    PlatFree(p);
  }
  int fd_;
  SlipDecoder decoder_{};
  std::vector<std::pair<uint8_t, uint8_t>> got_;
};

bool LinkUp(Host& host) {
  const auto until = Clock::now() + std::chrono::seconds(3);
  bool up = false, confirmed = false;
  host.Write(Frame(CHANNEL_LE, kSync, 4, false, 0, 0));
  while (Clock::now() < until && !(up && confirmed)) {
    uint8_t channel, first;
    if (!host.Next(&channel, &first, 300)) {
      host.Write(Frame(CHANNEL_LE, kSync, 4, false, 0, 0));
      continue;
    }
    if (channel != CHANNEL_LE) continue;
    if (first == kSync[0]) host.Write(Frame(CHANNEL_LE, kSyncResp, 4, false, 0, 0));
    if (first == kSyncResp[0]) up = true;
    if (first == kConf[0]) {
      host.Write(Frame(CHANNEL_LE, kConfResp, 4, false, 0, 0));
      confirmed = true;
    }
  }
  return up && confirmed;
}

struct Figures {
  double median = 0, p99 = 0;
};
Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return {};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// A reliable frame on a channel the chip acknowledges and otherwise ignores (12), until its
// ack-only frame is read back.
Figures EmulatorTurnaround(uint32_t baud, bool exactPacing, size_t* frameBytes) {
  bcsp_tools::PtyPair pty;
  std::string error;
  if (!bcsp_tools::OpenPtyPair(&pty, &error)) return {};
  const int slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EmulatorConfig config;
  config.baud = baud;
  config.exactPacing = exactPacing;
  ControllerEmulator emulator(config);
  emulator.Start(pty.master);
  Host host(slave);
  std::vector<double> us;
  if (LinkUp(host)) {
    // Let the handshake's last frames drain.
    uint8_t channel, first;
    while (host.Next(&channel, &first, 20)) {
    }
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < kRounds; ++i) {
      const Bytes f = Frame(12, payload, sizeof payload, true, static_cast<uint8_t>(i), 0);
      *frameBytes = f.size();
      const auto t0 = Clock::now();
      host.Write(f);
      bool acked = false;
      while (!acked && host.Next(&channel, &first, 500))
        acked = channel == CHANNEL_ACK;
      if (!acked) break;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  emulator.Stop();
  close(slave);
  bcsp_tools::ClosePtyPair(&pty);
  return Summarise(us);
}

// The same pty pair with a thread copying the master's bytes straight back.
Figures RawEcho(size_t frameBytes) {
  bcsp_tools::PtyPair pty;
  std::string error;
  if (!bcsp_tools::OpenPtyPair(&pty, &error)) return {};
  const int slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t buf[4096];
    while (!stop.load()) {
      pollfd in{pty.master, POLLIN, 0};
      if (poll(&in, 1, 20) <= 0) continue;
      ssize_t n = read(pty.master, buf, sizeof buf);
      if (n > 0) (void)!write(pty.master, buf, static_cast<size_t>(n));
    }
  });
  std::vector<double> us;
  Bytes f(frameBytes, 0x55);
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    (void)!write(slave, f.data(), f.size());
    size_t got = 0;
    while (got < f.size()) {
      pollfd in{slave, POLLIN, 0};
      if (poll(&in, 1, 500) <= 0) break;
      uint8_t buf[4096];
      ssize_t n = read(slave, buf, sizeof buf);
      if (n > 0) got += static_cast<size_t>(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop = true;
  echo.join();
  close(slave);
  bcsp_tools::ClosePtyPair(&pty);
  return Summarise(us);
}

}  // namespace

int main() {
  std::printf(
      "Emulator turnaround on a pty (reliable frame written -> its ack read), %d rounds, "
      "microseconds; %u cores\n",
      kRounds, std::thread::hardware_concurrency());
  std::printf("%-20s %9s %9s %9s %9s %12s %14s\n", "line", "median", "p99", "raw echo", "line time",
              "own median", "own p99");
  struct Row {
    uint32_t baud;
    bool exact;
  };
  for (const Row row : {Row{0, false}, Row{921600, false}, Row{921600, true}, Row{3000000, false},
                        Row{3000000, true}}) {
    size_t frameBytes = 0;
    const Figures e = EmulatorTurnaround(row.baud, row.exact, &frameBytes);
    const Figures raw = RawEcho(frameBytes);
    // The frame in and the 6-byte ack-only frame out, 10 bits a byte.
    const double line = row.baud == 0 ? 0.0 : (frameBytes + 6) * 10.0 * 1e6 / row.baud;
    char name[32];
    std::snprintf(name, sizeof name, "%s%s",
                  row.baud == 0 ? "unpaced" : std::to_string(row.baud).c_str(),
                  row.baud == 0 ? "" : (row.exact ? " exact" : " sleeping"));
    std::printf("%-20s %9.1f %9.1f %9.1f %9.1f %12.1f %14.1f\n", name, e.median, e.p99, raw.median,
                line, e.median - raw.median - line, e.p99 - raw.median - line);
  }
  std::printf(
      "own = median (or p99) - raw echo median - modelled line time: the emulator's own "
      "share; exact: EmulatorConfig::exactPacing (deadlines polled, not slept through)\n");
  return 0;
}

// System benchmark: libbcsp (the shared library, through its C interface) on pseudo-terminals
// against the controller emulator or a small scripted peer, once with the registry's default
// serial time-outs and once with the low-latency profile, side by side. Prints tables and, with
// --json, writes the figures; asserts nothing. Every figure is printed beside the baseline it
// is measured against in the same run.
//
//   system_bench [--quick] [--json FILE] [--only goodput|turnaround|emulator|hci|cpu|lossy]
//
// --only runs one part (for profiling it); the others print as not measured.
// Per profile:
// 1. Goodput, one-way (reliable channel 4, acknowledged only) and loopback (ACL on channel 6,
//    echoed by the emulator), at 115200, 921600 and 3000000 baud for 27, 251 and 1021 bytes,
//    on the emulator's line paced at that rate both ways, as a fraction of the line's best for
//    one data frame per packet (loopback also against the best once the host's ack-only frame
//    per echo is counted).
// 2. Library acknowledgement turnaround (last byte of a reliable frame in, to its ack-only frame
//    out) and send turnaround (ack in, to the next waiting frame out), median and p99, taken on
//    the pty master by a scripted peer, beside the raw round trip of the same pty pair.
// 3. The emulator's own turnaround (a reliable frame in, to the first frame out that
//    acknowledges it), taken by a scripted host, unpaced and paced at 3000000 baud.
// 4. HCI command round trip through the library against the emulator, beside the raw echo of
//    the same pair.
// 5. CPU per looped-back packet at 3000000 baud (27 and 1021 bytes) of the library's threads
//    alone (each thread's CPU clock; not the bench's own thread, and the emulator in a child
//    process), beside a plain pty echo of a frame of the same size.
// 6. The lossy line (once, low-latency profile): one-way 1021- and 251-byte packets at 3000000
//    and 921600 baud with 0.1% and 1% of the frames lost each way, the fixed and the adaptive
//    retransmission time ("AdaptiveAckTimeout") side by side: goodput as a fraction of the
//    line's best, retransmissions and idle line time per lost frame.
// The emulator meets its line deadlines exactly (exactPacing) in parts 1 and 6 and in one row
// of part 3, so that they time the library rather than the emulator's wake-ups.
// Each row starts once the emulator reports its link up (Garrulous), so no row begins with a
// data frame that the emulator would drop before it has heard the host's SYNC-RESP.
//
// --json FILE writes, in a shape kept stable so that runs can be compared:
//   { "format": 1, "cores": N, "quick": false,
//     "profiles": { "<profile>": { "<figure>": number, ...,
//                                  "goodput": { "<direction>": { "<baud>": { "<payload>":
//                                                fraction } } } } } },
//     "lossy": [ { "baud", "payload", "loss", "mode": "fixed"|"adaptive", "goodput_fraction",
//                  "lost_frames", "retransmissions_per_lost", "idle_ms_per_lost",
//                  "idle_fraction", "repeated_acks" }, ... ] }
// with profiles "default" and "low-latency", directions "one-way", "loopback" and
// "loopback-with-acks", turnarounds and round trips in microseconds ("..._us"), CPU in
// microseconds per packet ("cpu_..._us_per_packet") and ratios without a unit. A figure that
// could not be measured is null.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bcsp/bcsp.h"
#include "codec/packet.h"
#include "codec/slip.h"
#include "emulator.h"
#include "hci.h"
#include "pty.h"
#include "support/platform.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}
double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

Percentiles Summarise(std::vector<double> samples) {
  Percentiles p;
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  p.median = samples[samples.size() / 2];
  p.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return p;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
  while (count != 0) {
    ssize_t n = write(fd, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The host: direct-style callbacks that count what arrives and copy nothing they need not.

struct BenchHost {
  std::atomic<uint64_t> aclPackets{0};
  std::atomic<uint64_t> aclBytes{0};  // ACL data bytes, without type byte and ACL header
  std::mutex lock;
  std::condition_variable changed;
  uint64_t events = 0;  // HCI events received
  Clock::time_point lastEvent;
};
BenchHost gHost;

int32_t OnData(uintptr_t, PacketBuffer* packet) {
  const uint8_t* data = packet->storage + packet->offset;
  if (packet->length >= 5 && data[0] == 2) {
    gHost.aclBytes += packet->length - 5u;
    gHost.aclPackets++;
  } else if (packet->length >= 1 && data[0] == 4) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(gHost.lock);
    gHost.events++;
    gHost.lastEvent = now;
    gHost.changed.notify_all();
  }
  std::free(packet);
  return 0;
}

int32_t SendHostPacket(const Bytes& hostPacket) {
  auto* p = static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + hostPacket.size()));
  if (p == nullptr) return 0;
  p->length = static_cast<uint16_t>(hostPacket.size());
  p->offset = 0;
  std::memcpy(p->storage, hostPacket.data(), hostPacket.size());
  const int32_t result = SendDataToInt(p);
  std::free(p);
  return result;
}

// An ACL host packet whose data never need SLIP escapes (bytes below 0xC0), so that the
// line's best goodput is exact.
Bytes AclPacket(uint16_t size) {
  Bytes p{2, 0x01, 0x20, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8)};
  for (size_t i = 0; i < size; ++i)
    p.push_back(static_cast<uint8_t>(i & 0x7F));
  return p;
}

// The five serial time-outs in the registry's order: ReadIntervalTimeout,
// ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant, WriteTotalTimeoutMultiplier,
// WriteTotalTimeoutConstant.
struct Profile {
  const char* name;
  uint32_t timeouts[5];
};
constexpr Profile kProfiles[] = {
    {"default", {1, 0, 1000, 0, 1000}},
    {"low-latency", {0xFFFFFFFFu, 0xFFFFFFFFu, 1000, 0, 1000}},
};
constexpr const char* kTimeoutNames[5] = {"ReadIntervalTimeout", "ReadTotalTimeoutMultiplier",
                                          "ReadTotalTimeoutConstant", "WriteTotalTimeoutMultiplier",
                                          "WriteTotalTimeoutConstant"};

std::string gRegistryPath;

// The registry file of this run, holding the profile's time-outs (and "AdaptiveAckTimeout");
// every open reads it afresh.
void UseProfile(const Profile& profile, uint32_t adaptiveAck = 0) {
  FILE* f = std::fopen(gRegistryPath.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(
      f,
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout]\n");
  for (int i = 0; i < 5; ++i)
    std::fprintf(f, "\"%s\"=dword:%08x\n", kTimeoutNames[i], profile.timeouts[i]);
  std::fprintf(f, "\"AdaptiveAckTimeout\"=dword:%08x\n", adaptiveAck);
  std::fclose(f);
}

uintptr_t OpenPort(const std::string& path) {
  std::string name = path;
  return OpenCommPort(name.data());
}

// The host counts the link up at CONF-RESP; the emulator only once it has heard SYNC-RESP
// and CONF-RESP. Measuring before that would time the emulator's start, not the link.
bool AwaitEmulatorUp(const bcsp_tools::ControllerEmulator& emulator) {
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (emulator.State() != bcsp_tools::EmulatorLinkState::Garrulous) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(microseconds(200));
  }
  std::this_thread::sleep_for(milliseconds(20));
  return true;
}

// ---------------------------------------------------------------------------------------------
// BCSP frames for the scripted peer, from the codec's own functions.

Bytes BuildFrame(uint8_t channel, const Bytes& payload, bool reliable, uint8_t seq, uint8_t ack) {
  PacketBuffer* p = AllocPacket(static_cast<uint16_t>(BCSP_HEADER_SIZE + payload.size()), 0);
  if (p == nullptr) return {};
  uint8_t* h = p->storage;
  h[0] = static_cast<uint8_t>((reliable ? HEADER_RELIABLE : 0) | ((ack & 7) << 3) | (seq & 7));
  SetHeaderChannelLength(h, channel, static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(h + BCSP_HEADER_SIZE, payload.data(), payload.size());
  PacketBuffer* f = FramePacket(p);
  Bytes frame;
  if (f != nullptr) frame.assign(PacketData(f), PacketData(f) + f->length);
  PlatFree(f);
  PlatFree(p);
  return frame;
}

struct PeerFrame {
  Clock::time_point time;  // when the read that completed it returned
  bool reliable;
  uint8_t seq, ack, channel;
  Bytes payload;
};

// The controller's end of a pty master, scripted by the caller on one thread.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int fd) : fd_(fd) {}
  ~ScriptedPeer() { SlipDecoderDiscard(&decoder_); }

  void Send(const Bytes& frame) { WriteAll(fd_, frame.data(), frame.size()); }

  // The next decoded frame, or false after `timeout`.
  bool Next(PeerFrame* out, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (frames_.empty()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      now_ = Clock::now();
      SlipDecodeWith(&decoder_, buffer, static_cast<uint32_t>(n), &Deliver, this, &Check);
    }
    *out = std::move(frames_.front());
    frames_.erase(frames_.begin());
    return true;
  }

  // Answers link establishment until the host has its CONF-RESP (run on a thread while the
  // host opens).
  void Handshake(const std::atomic<bool>& stop) {
    static const Bytes kSync{0xDA, 0xDC, 0xED, 0xED}, kSyncResp{0xAC, 0xAF, 0xEF, 0xEE},
        kConf{0xAD, 0xEF, 0xAC, 0xED}, kConfResp{0xDE, 0xAD, 0xD0, 0xD0};
    while (!stop.load()) {
      PeerFrame f;
      if (!Next(&f, milliseconds(20))) continue;
      if (f.channel != CHANNEL_LE) continue;
      if (f.payload == kSync) Send(BuildFrame(CHANNEL_LE, kSyncResp, false, 0, 0));
      if (f.payload == kConf) {
        Send(BuildFrame(CHANNEL_LE, kConfResp, false, 0, 0));
        return;
      }
    }
  }

  // Plays the host's side of link establishment against the emulator until the emulator
  // reports its link up: SYNC until SYNC-RESP, then CONF until CONF-RESP, answering the
  // emulator's SYNC and CONF on the way.
  bool HostHandshake(const bcsp_tools::ControllerEmulator& emulator) {
    static const Bytes kSync{0xDA, 0xDC, 0xED, 0xED}, kSyncResp{0xAC, 0xAF, 0xEF, 0xEE},
        kConf{0xAD, 0xEF, 0xAC, 0xED}, kConfResp{0xDE, 0xAD, 0xD0, 0xD0};
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    bool heardSyncResp = false, heardConfResp = false;
    auto nextSend = Clock::now();
    while (Clock::now() < deadline) {
      if (heardConfResp && emulator.State() == bcsp_tools::EmulatorLinkState::Garrulous) {
        std::this_thread::sleep_for(milliseconds(20));
        PeerFrame rest;
        while (Next(&rest, milliseconds(20))) {
        }
        return true;
      }
      if (Clock::now() >= nextSend && !heardConfResp) {
        Send(BuildFrame(CHANNEL_LE, heardSyncResp ? kConf : kSync, false, 0, 0));
        nextSend = Clock::now() + milliseconds(50);
      }
      PeerFrame f;
      if (!Next(&f, milliseconds(5)) || f.channel != CHANNEL_LE) continue;
      if (f.payload == kSync) Send(BuildFrame(CHANNEL_LE, kSyncResp, false, 0, 0));
      if (f.payload == kConf) Send(BuildFrame(CHANNEL_LE, kConfResp, false, 0, 0));
      if (f.payload == kSyncResp) heardSyncResp = true;
      if (f.payload == kConfResp) heardConfResp = true;
    }
    return false;
  }

 private:
  static bool Check(PacketBuffer* packet, uint32_t* collected) {
    return CheckRxPacket(packet, collected) == RX_CHECK_OK;
  }
  static void Deliver(void* context, uint16_t, PacketBuffer* packet) {
    auto* self = static_cast<ScriptedPeer*>(context);
    const uint8_t* h = packet->storage;
    PeerFrame f{self->now_,
                HeaderReliable(h),
                HeaderSeq(h),
                HeaderAck(h),
                HeaderChannel(h),
                Bytes(h + BCSP_HEADER_SIZE, h + BCSP_HEADER_SIZE + HeaderPayloadLength(h))};
    self->frames_.push_back(std::move(f));
    PlatFree(packet);
  }

  int fd_;
  SlipDecoder decoder_{};
  Clock::time_point now_{};
  std::vector<PeerFrame> frames_;
};

// ---------------------------------------------------------------------------------------------
// Baseline: the round trip of the pty pair that a measurement used, with a plain echo on the
// slave once the library has closed it (on the pair's own slave descriptor).

// Writes back whatever arrives on `fd`, on its own thread, until Stop().
class PtyEcho {
 public:
  explicit PtyEcho(int fd)
      : thread_([this, fd] {
          uint8_t buffer[4096];
          while (!stop_.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) WriteAll(fd, buffer, static_cast<size_t>(n));
          }
        }) {}
  ~PtyEcho() { Stop(); }
  PtyEcho(const PtyEcho&) = delete;
  PtyEcho& operator=(const PtyEcho&) = delete;
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;  // after stop_, which it reads from its start
};

// Reads from `fd` until `size` bytes have come or none came for a second; how many came.
size_t ReadBack(int fd, size_t size) {
  uint8_t buffer[4096];
  size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return got;
}

Percentiles RawEchoRoundTrip(const bcsp_tools::PtyPair& pty, size_t size, int rounds) {
  // Whatever the measurement left in either direction must not count as an echo.
  tcflush(pty.slaveHold, TCIOFLUSH);
  tcflush(pty.master, TCIOFLUSH);
  PtyEcho echo(pty.slaveHold);
  const Bytes message(size, 0x55);
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    WriteAll(pty.master, message.data(), message.size());
    ReadBack(pty.master, size);
    samples.push_back(Us(Clock::now() - start));
  }
  echo.Stop();
  return Summarise(samples);
}

// Bytes on the line for one ACL data frame of `size` data bytes, averaged over the 64
// combinations of seq and ack (the header checksum may need an escape).
double AclFrameLineBytes(uint16_t size) {
  const Bytes hostPacket = AclPacket(size);
  const Bytes payload(hostPacket.begin() + 1, hostPacket.end());
  double total = 0;
  for (uint8_t seq = 0; seq < 8; ++seq) {
    for (uint8_t ack = 0; ack < 8; ++ack) {
      total += static_cast<double>(BuildFrame(CHANNEL_ACL, payload, true, seq, ack).size());
    }
  }
  return total / 64;
}
constexpr double kAckFrameBytes = 6;  // C0, 4 header bytes (never escaped), C0

// How the host's packets are used at the far end.
enum class Flow {
  Loopback,  // ACL on channel 6: the emulator echoes every packet, so both directions carry data
  OneWay,    // the same frames on reliable channel 4 (vendor tunnel): acknowledged, not echoed
};
constexpr uint8_t kOneWayChannel = 4;

// The host packet that puts an ACL-sized BCSP payload (ACL header and `size` data bytes) on
// the wire for `flow`. Both give data frames of the same length.
Bytes FlowPacket(Flow flow, uint16_t size) {
  Bytes acl = AclPacket(size);
  if (flow == Flow::Loopback) return acl;
  // Vendor command 0xFC00 whose descriptor names the channel; its parameter-length byte is
  // not interpreted.
  Bytes p{1, 0x00, 0xFC, 0xFF, kOneWayChannel};
  p.insert(p.end(), acl.begin() + 1, acl.end());
  return p;
}

// Packets that the emulator took in, in order and once each, on the flow's channel.
uint64_t Accepted(Flow flow, const bcsp_tools::EmulatorStats& s) {
  return s.received[flow == Flow::Loopback ? CHANNEL_ACL : kOneWayChannel];
}

struct GoodputRow {
  Flow flow;
  uint32_t baud;
  uint16_t size;
  uint64_t packets;
  double seconds;
  double goodput;   // ACL data bytes per second that reached the emulator
  double best;      // the line's best for one data frame per packet
  double bestAcks;  // the same, with the host's ack-only frame for each loopback echo
  uint64_t emulatorRetransmissions;
  uint64_t hostRepeats;  // frames the emulator saw again or out of order: host retransmissions
};

// One row: `count` packets of `size` bytes for `flow`, the host keeping its queue full.
GoodputRow MeasureGoodputRow(bcsp_tools::ControllerEmulator& emulator, Flow flow, uint32_t baud,
                             uint16_t size, bool quick) {
  const double frame = AclFrameLineBytes(size);
  GoodputRow row{flow, baud, size, 0, 0, 0, 0, 0, 0, 0};
  row.best = baud / 10.0 * size / frame;
  row.bestAcks = flow == Flow::Loopback ? baud / 10.0 * size / (frame + kAckFrameBytes) : row.best;
  const double target = quick ? 0.25 : 1.0;  // seconds of traffic per row
  const uint64_t count =
      std::clamp<uint64_t>(static_cast<uint64_t>(target * row.best / size), 10, 2000);
  const Bytes packet = FlowPacket(flow, size);
  const bcsp_tools::EmulatorStats before = emulator.Stats();
  const uint64_t hostBefore = gHost.aclPackets.load();
  const auto start = Clock::now();
  uint64_t sent = 0;
  Clock::time_point end = start;
  const auto deadline = start + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    const uint64_t arrived = Accepted(flow, emulator.Stats()) - Accepted(flow, before);
    if (arrived >= count) {
      end = Clock::now();
      break;
    }
    // Keep the host's queue full, far from the emulator's echo queue limit.
    const uint64_t done = flow == Flow::Loopback ? gHost.aclPackets.load() - hostBefore : arrived;
    while (sent < count && sent - done < 64) {
      if (SendHostPacket(packet) == 0) break;
      ++sent;
    }
    std::this_thread::sleep_for(microseconds(100));
  }
  const bcsp_tools::EmulatorStats after = emulator.Stats();
  row.packets = Accepted(flow, after) - Accepted(flow, before);
  row.seconds = Seconds(end - start);
  row.goodput = row.seconds > 0 ? static_cast<double>(row.packets) * size / row.seconds : 0;
  row.emulatorRetransmissions = after.retransmissions - before.retransmissions;
  row.hostRepeats = after.outOfOrder - before.outOfOrder;
  // Let the echoes and the last acknowledgements come home before the next row.
  const auto drainUntil = Clock::now() + std::chrono::seconds(10);
  while (flow == Flow::Loopback && gHost.aclPackets.load() - hostBefore < sent &&
         Clock::now() < drainUntil) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(flow == Flow::Loopback ? 20 : 300));
  return row;
}

std::vector<GoodputRow> MeasureGoodput(bool quick) {
  std::vector<GoodputRow> rows;
  for (Flow flow : {Flow::Loopback, Flow::OneWay}) {
    for (uint32_t baud : {115200u, 921600u, 3000000u}) {
      bcsp_tools::PtyPair pty;
      std::string error;
      if (!bcsp_tools::OpenPtyPair(&pty, &error)) {
        std::fprintf(stderr, "goodput: cannot open a pseudo-terminal: %s\n", error.c_str());
        return rows;
      }
      bcsp_tools::EmulatorConfig config;
      config.baud = baud;
      config.exactPacing = true;
      bcsp_tools::ControllerEmulator emulator(config);
      emulator.Start(pty.master);
      if (OpenPort(pty.slavePath) == 0 || !AwaitEmulatorUp(emulator)) {
        std::fprintf(stderr, "goodput: the link did not come up at %u baud\n", baud);
        CloseCommPort(0);
      } else {
        for (uint16_t size : {27, 251, 1021}) {
          rows.push_back(MeasureGoodputRow(emulator, flow, baud, size, quick));
        }
        CloseCommPort(0);
      }
      emulator.Stop();
      bcsp_tools::ClosePtyPair(&pty);
    }
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------
// The lossy line: one-way 1021- and 251-byte packets on a full queue while the emulator loses
// frames both ways, with the fixed and the adaptive retransmission time side by side.

struct LossyRow {
  uint32_t baud;
  uint16_t size;
  double drop;
  bool adaptive;
  double fraction = -1;   // goodput / line best
  uint64_t lost = 0;      // frames the line lost, both ways
  uint64_t dataLost = 0;  // of them, the host's data frames
  uint64_t retransmissions = 0;
  double idleMsPerLost = -1;  // host-to-chip line idle, per lost frame
  double idleFraction = -1;
  uint64_t outOfOrder = 0;  // the chip's repeated acks: chances for a fast retransmission
};

// Data frames the library wrote on the one-way channel, first writes and retransmissions.
std::atomic<uint64_t> gTapDataFrames{0};
void CountDataFrames(void*, int32_t direction, const uint8_t* frame, uint32_t length, int32_t) {
  if (direction == BCSP_TAP_SENT && length >= BCSP_HEADER_SIZE &&
      HeaderChannel(frame) == kOneWayChannel)
    gTapDataFrames++;
}

LossyRow MeasureLossyRow(uint32_t baud, uint16_t size, double drop, bool adaptive, bool quick) {
  LossyRow row{baud, size, drop, adaptive};
  UseProfile(kProfiles[1], adaptive ? 1 : 0);  // low latency, as for any fast line
  bcsp_tools::PtyPair pty;
  std::string error;
  if (!bcsp_tools::OpenPtyPair(&pty, &error)) return row;
  bcsp_tools::EmulatorConfig config;
  config.baud = baud;
  config.exactPacing = true;
  config.dropRate = drop;
  config.seed = 26 + size + static_cast<uint64_t>(drop * 1e4);  // the same losses for both modes
  bcsp_tools::ControllerEmulator emulator(config);
  emulator.Start(pty.master);
  BcspSetFrameTap(&CountDataFrames, nullptr);
  // The library's idea of the line rate sets the adaptive time's floor (the pty itself takes
  // any rate; the emulator paces at its own).
  const CommSettings settings{baud, 8, 0, 0, 0};
  SetDefaultCommSettings(&settings);
  // The link comes up through a lossy line too: a lost handshake frame only delays it.
  if (OpenPort(pty.slavePath) != 0 && AwaitEmulatorUp(emulator)) {
    const double frame = AclFrameLineBytes(size);
    const double best = baud / 10.0 * size / frame;
    const double seconds = quick ? 2.0 : 10.0;
    const Bytes packet = FlowPacket(Flow::OneWay, size);
    const bcsp_tools::EmulatorStats before = emulator.Stats();
    const uint64_t tapBefore = gTapDataFrames.load();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint64_t sent = 0;
    while (Clock::now() < end) {
      const uint64_t arrived =
          Accepted(Flow::OneWay, emulator.Stats()) - Accepted(Flow::OneWay, before);
      while (sent - arrived < 64 && SendHostPacket(packet) != 0)
        ++sent;
      std::this_thread::sleep_for(microseconds(200));
    }
    const double elapsed = Seconds(Clock::now() - start);
    const bcsp_tools::EmulatorStats after = emulator.Stats();
    const uint64_t packets = Accepted(Flow::OneWay, after) - Accepted(Flow::OneWay, before);
    const uint64_t written = gTapDataFrames.load() - tapBefore;
    row.fraction = packets * size / elapsed / best;
    row.lost = (after.framesDroppedRx - before.framesDroppedRx) +
               (after.framesDroppedTx - before.framesDroppedTx);
    row.dataLost = after.framesDroppedRx - before.framesDroppedRx;
    row.retransmissions = written > packets ? written - packets : 0;
    row.outOfOrder = after.outOfOrder - before.outOfOrder;
    // The host's side of the line is busy for each data frame it wrote (the frames lost too:
    // they were on the wire); the rest of the time it stood idle.
    const double busy = static_cast<double>(written) * frame * 10.0 / baud;
    row.idleFraction = std::max(0.0, 1.0 - busy / elapsed);
    if (row.lost > 0) row.idleMsPerLost = std::max(0.0, elapsed - busy) * 1e3 / row.lost;
  } else {
    std::fprintf(stderr, "lossy: the link did not come up at %u baud\n", baud);
  }
  CloseCommPort(0);
  BcspSetFrameTap(nullptr, nullptr);
  emulator.Stop();
  bcsp_tools::ClosePtyPair(&pty);
  return row;
}

std::vector<LossyRow> MeasureLossyLine(bool quick) {
  std::vector<LossyRow> rows;
  for (uint32_t baud : {3000000u, 921600u}) {
    for (uint16_t size : {uint16_t{1021}, uint16_t{251}}) {
      for (double drop : {0.001, 0.01}) {
        for (bool adaptive : {false, true}) {
          std::fprintf(stderr, "[lossy] %u baud, %u bytes, %.1f%% loss, %s...\n", baud, size,
                       drop * 100, adaptive ? "adaptive" : "fixed");
          rows.push_back(MeasureLossyRow(baud, size, drop, adaptive, quick));
        }
      }
    }
  }
  return rows;
}

void PrintLossyTable(const std::vector<LossyRow>& rows) {
  if (rows.empty()) return;
  std::printf(
      "\nLossy line: one-way on a full queue, low-latency profile, frames lost at random both "
      "ways\n%8s %7s %6s | %-8s %8s %6s %9s %9s %9s %6s\n",
      "baud", "payload", "loss", "mode", "goodput", "lost", "rtx/lost", "idle/lost", "idle",
      "dupack");
  for (const LossyRow& r : rows) {
    std::printf("%8u %7u %5.1f%% | %-8s %7.1f%% %6llu %9.2f %7.1fms %8.1f%% %6llu\n", r.baud,
                r.size, r.drop * 100, r.adaptive ? "adaptive" : "fixed", 100 * r.fraction,
                static_cast<unsigned long long>(r.lost),
                r.lost ? static_cast<double>(r.retransmissions) / r.lost : 0.0, r.idleMsPerLost,
                100 * r.idleFraction, static_cast<unsigned long long>(r.outOfOrder));
  }
  std::printf(
      "   goodput: packets the emulator accepted in order x payload / time / line best; lost:\n"
      "   frames the line dropped (data and acks); rtx/lost: data frames the library wrote again\n"
      "   per lost frame; idle/lost: host-to-chip line time without a data frame, per lost frame;\n"
      "   dupack: out-of-order frames the chip answered with a repeated ack (a fast\n"
      "   retransmission's chances).\n");
}

// ---------------------------------------------------------------------------------------------
// Turnarounds against the scripted peer.

struct Turnarounds {
  Percentiles ack, send;
  size_t ackSamples = 0, sendSamples = 0;
  size_t frameBytes = 0;
  Percentiles raw;  // the same pair's raw echo of frameBytes
};

Turnarounds MeasureTurnarounds(int rounds) {
  Turnarounds t;
  bcsp_tools::PtyPair pty;
  std::string error;
  if (!bcsp_tools::OpenPtyPair(&pty, &error)) return t;
  ScriptedPeer peer(pty.master);
  std::atomic<bool> stop{false};
  std::thread handshake([&] { peer.Handshake(stop); });
  const uintptr_t handle = OpenPort(pty.slavePath);
  stop = true;
  handshake.join();
  if (handle == 0) {
    std::fprintf(stderr, "turnaround: the link did not come up\n");
    bcsp_tools::ClosePtyPair(&pty);
    return t;
  }
  PeerFrame f;
  while (peer.Next(&f, milliseconds(50))) {
  }

  // Acknowledgement turnaround: a reliable ACL frame in, its ack-only frame out.
  const Bytes hostPacket = AclPacket(27);
  const Bytes payload(hostPacket.begin() + 1, hostPacket.end());
  std::vector<double> ackSamples;
  uint8_t seq = 0;
  for (int i = 0; i < rounds; ++i) {
    const Bytes frame = BuildFrame(CHANNEL_ACL, payload, true, seq, 0);
    t.frameBytes = frame.size();
    peer.Send(frame);
    const auto sent = Clock::now();
    const uint8_t want = static_cast<uint8_t>((seq + 1) & 7);
    bool got = false;
    while (peer.Next(&f, milliseconds(1000))) {
      if (f.channel == CHANNEL_ACK && f.payload.empty() && f.ack == want) {
        got = true;
        break;
      }
    }
    if (!got) break;
    ackSamples.push_back(Us(f.time - sent));
    seq = want;
  }

  // Send turnaround: with the host's window full and frames waiting, each ack releases one
  // and the next waiting frame goes out.
  std::vector<double> sendSamples;
  for (int i = 0; i < rounds + 2; ++i)
    SendHostPacket(hostPacket);
  std::vector<uint8_t> outstanding;
  const auto collectUntil = Clock::now() + milliseconds(1000);
  while (outstanding.size() < 2 && Clock::now() < collectUntil &&
         peer.Next(&f, milliseconds(200))) {
    if (f.reliable && f.channel == CHANNEL_ACL) outstanding.push_back(f.seq);
  }
  for (int i = 0; i < rounds && outstanding.size() == 2; ++i) {
    const uint8_t released = outstanding.front();
    outstanding.erase(outstanding.begin());
    const uint8_t next = static_cast<uint8_t>((outstanding.back() + 1) & 7);
    peer.Send(BuildFrame(CHANNEL_ACK, {}, false, 0, static_cast<uint8_t>((released + 1) & 7)));
    const auto sent = Clock::now();
    bool got = false;
    while (peer.Next(&f, milliseconds(1000))) {
      if (f.reliable && f.channel == CHANNEL_ACL && f.seq == next) {
        got = true;
        break;
      }
    }
    if (!got) break;
    sendSamples.push_back(Us(f.time - sent));
    outstanding.push_back(next);
  }
  // Release the rest so the close is quick.
  peer.Send(
      BuildFrame(CHANNEL_ACK, {}, false, 0,
                 static_cast<uint8_t>((outstanding.empty() ? 0 : outstanding.back() + 1) & 7)));
  CloseCommPort(0);
  t.raw = RawEchoRoundTrip(pty, t.frameBytes, rounds);
  bcsp_tools::ClosePtyPair(&pty);
  t.ackSamples = ackSamples.size();
  t.sendSamples = sendSamples.size();
  t.ack = Summarise(ackSamples);
  t.send = Summarise(sendSamples);
  return t;
}

// ---------------------------------------------------------------------------------------------
// HCI command round trip against the emulator.

struct RoundTrip {
  Percentiles library;
  size_t samples = 0;
  size_t commandFrameBytes = 0;
  Percentiles raw;  // the same pair's raw echo of commandFrameBytes
};

RoundTrip MeasureHciRoundTrip(int rounds) {
  RoundTrip r;
  bcsp_tools::PtyPair pty;
  std::string error;
  if (!bcsp_tools::OpenPtyPair(&pty, &error)) return r;
  bcsp_tools::ControllerEmulator emulator;
  emulator.Start(pty.master);
  if (OpenPort(pty.slavePath) == 0 || !AwaitEmulatorUp(emulator)) {
    std::fprintf(stderr, "hci: the link did not come up\n");
    CloseCommPort(0);
  } else {
    const Bytes command{1, 0x09, 0x10, 0x00};  // HCI_Read_BD_ADDR
    r.commandFrameBytes =
        BuildFrame(CHANNEL_HCI, Bytes(command.begin() + 1, command.end()), true, 0, 0).size();
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
      uint64_t before;
      {
        std::lock_guard<std::mutex> guard(gHost.lock);
        before = gHost.events;
      }
      const auto start = Clock::now();
      if (SendHostPacket(command) == 0) break;
      std::unique_lock<std::mutex> lock(gHost.lock);
      if (!gHost.changed.wait_for(lock, milliseconds(2000),
                                  [&] { return gHost.events > before; })) {
        break;
      }
      samples.push_back(Us(gHost.lastEvent - start));
    }
    r.samples = samples.size();
    r.library = Summarise(samples);
    CloseCommPort(0);
  }
  emulator.Stop();
  r.raw = RawEchoRoundTrip(pty, r.commandFrameBytes != 0 ? r.commandFrameBytes : 9, rounds);
  bcsp_tools::ClosePtyPair(&pty);
  return r;
}

// ---------------------------------------------------------------------------------------------
// The emulator's own turnaround, against a scripted host on the slave end.

struct EmulatorTurnaround {
  Percentiles ack;
  size_t samples = 0;
  // Paced: how late the emulator released each frame after the end of its line time, on
  // average; twice this per turnaround (the frame in, the ack out) is the pacing's overhead.
  double lateUsPerFrame = -1;
};

EmulatorTurnaround MeasureEmulatorTurnaround(uint32_t baud, bool exactPacing, int rounds) {
  EmulatorTurnaround t;
  bcsp_tools::PtyPair pty;
  std::string error;
  if (!bcsp_tools::OpenPtyPair(&pty, &error)) return t;
  bcsp_tools::EmulatorConfig config;
  config.baud = baud;
  config.exactPacing = exactPacing;
  bcsp_tools::ControllerEmulator emulator(config);
  emulator.Start(pty.master);
  ScriptedPeer host(pty.slaveHold);
  if (!host.HostHandshake(emulator)) {
    std::fprintf(stderr, "emulator turnaround: the emulator's link did not come up\n");
  } else {
    const bcsp_tools::EmulatorStats before = emulator.Stats();
    const Bytes hostPacket = AclPacket(27);
    const Bytes payload(hostPacket.begin() + 1, hostPacket.end());
    std::vector<double> samples;
    uint8_t seq = 0;
    uint8_t expected = 0;  // the emulator's next seq; our ack
    for (int i = 0; i < rounds; ++i) {
      host.Send(BuildFrame(CHANNEL_ACL, payload, true, seq, expected));
      const auto sent = Clock::now();
      const uint8_t want = static_cast<uint8_t>((seq + 1) & 7);
      bool acked = false, echoed = false;
      PeerFrame f;
      while (!(acked && echoed) && host.Next(&f, milliseconds(1000))) {
        if (!acked && f.ack == want) {
          acked = true;
          samples.push_back(Us(f.time - sent));
        }
        if (f.reliable && f.channel == CHANNEL_ACL) {
          // The echo: acknowledge it (a repeat of an older one is acknowledged again).
          if (f.seq == expected) {
            expected = static_cast<uint8_t>((expected + 1) & 7);
            echoed = true;
          }
          host.Send(BuildFrame(CHANNEL_ACK, {}, false, 0, expected));
        }
      }
      if (!acked) break;
      seq = want;
    }
    t.samples = samples.size();
    t.ack = Summarise(samples);
    const bcsp_tools::EmulatorStats after = emulator.Stats();
    const uint64_t releases = after.pacedReleases - before.pacedReleases;
    if (releases != 0)
      t.lateUsPerFrame =
          (after.pacedLateNs - before.pacedLateNs) / 1e3 / static_cast<double>(releases);
  }
  emulator.Stop();
  bcsp_tools::ClosePtyPair(&pty);
  return t;
}

// ---------------------------------------------------------------------------------------------
// CPU per packet of the library's threads, the emulator in a child process (this program
// again, --emulator-fd), so that every thread of this process but the bench's own is the
// library's: the Rx thread, the FSM thread and the timer thread.

pid_t Gettid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// CPU seconds of every thread of this process, by thread id, from each thread's CPU clock
// (the kernel's per-thread clock id: ~tid << 3 | CPUCLOCK_PERTHREAD | CPUCLOCK_SCHED).
std::map<pid_t, double> ThreadCpu() {
  std::map<pid_t, double> cpu;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return cpu;
  while (dirent* entry = readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid <= 0) continue;
    const clockid_t clock = static_cast<clockid_t>((~tid << 3) | 6);
    timespec ts{};
    if (clock_gettime(clock, &ts) == 0) cpu[tid] = ts.tv_sec + ts.tv_nsec / 1e9;
  }
  closedir(dir);
  return cpu;
}

double ProcessCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct CpuFigures {
  uint16_t size = 0;
  uint64_t packets = 0;   // echoes received in the window
  double libraryUs = -1;  // library threads' CPU per looped-back packet
  double processUs = -1;  // the whole process, bench thread included (reference)
  double packetsPerSecond = 0;
  double plainCopyUs = -1;  // plain pty echo of a frame of the same size, per round
  // Each library thread's share, largest first (the FSM and the Rx thread; the timer thread,
  // which stays from the process's first open on, is the one near 0).
  std::vector<double> perThreadUs;
};

int RunEmulatorChild(int fd, uint32_t baud) {
  bcsp_tools::EmulatorConfig config;
  config.baud = baud;
  bcsp_tools::ControllerEmulator emulator(config);
  if (!emulator.Start(fd)) return 1;
  uint8_t byte;
  while (read(0, &byte, 1) > 0) {
  }  // until the parent closes our stdin
  emulator.Stop();
  return 0;
}

// Both ends in this process: one thread writes a frame-sized chunk into the master and waits
// for it to come back, another echoes it on the slave. Process CPU per round trip.
double PlainPtyEchoCpuUs(size_t frameBytes, int rounds) {
  bcsp_tools::PtyPair raw;
  std::string error;
  if (!bcsp_tools::OpenPtyPair(&raw, &error)) return -1;
  const double before = ProcessCpu();
  PtyEcho echo(raw.slaveHold);
  const Bytes chunk(frameBytes, 0x55);
  int done = 0;
  for (; done < rounds; ++done) {
    WriteAll(raw.master, chunk.data(), chunk.size());
    if (ReadBack(raw.master, frameBytes) < frameBytes) break;
  }
  echo.Stop();
  const double used = ProcessCpu() - before;
  bcsp_tools::ClosePtyPair(&raw);
  return done > 0 ? used / done * 1e6 : -1;
}

CpuFigures MeasureCpuPerPacket(const char* self, uint16_t size, uint32_t baud, bool quick) {
  CpuFigures c;
  c.size = size;
  const double seconds = quick ? 0.5 : 2.0;
  bcsp_tools::PtyPair pty;
  std::string error;
  int control[2];
  if (!bcsp_tools::OpenPtyPair(&pty, &error)) return c;
  if (pipe2(control, O_CLOEXEC) != 0) {
    bcsp_tools::ClosePtyPair(&pty);
    return c;
  }
  constexpr int kChildFd = 100;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, control[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pty.master, kChildFd);
  std::string fdArg = std::to_string(kChildFd);
  std::string baudArg = std::to_string(baud);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--emulator-fd"), fdArg.data(),
                  baudArg.data(), nullptr};
  pid_t child = -1;
  const bool spawned = posix_spawn(&child, self, &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(control[0]);
  if (spawned && OpenPort(pty.slavePath) != 0) {
    // The child's emulator state is out of reach: one echoed packet shows its link is up.
    const Bytes packet = AclPacket(size);
    const uint64_t first = gHost.aclPackets.load();
    const auto upBy = Clock::now() + std::chrono::seconds(3);
    SendHostPacket(packet);
    while (gHost.aclPackets.load() == first && Clock::now() < upBy)
      std::this_thread::sleep_for(microseconds(200));
    std::this_thread::sleep_for(milliseconds(20));

    const pid_t self_tid = Gettid();
    const uint64_t packetsBefore = gHost.aclPackets.load();
    uint64_t sent = 0;
    const std::map<pid_t, double> threadsBefore = ThreadCpu();
    const double processBefore = ProcessCpu();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      while (sent - (gHost.aclPackets.load() - packetsBefore) < 64) {
        if (SendHostPacket(packet) == 0) break;
        ++sent;
      }
      std::this_thread::sleep_for(microseconds(200));
    }
    const std::map<pid_t, double> threadsAfter = ThreadCpu();
    const double processAfter = ProcessCpu();
    const double elapsed = Seconds(Clock::now() - start);
    c.packets = gHost.aclPackets.load() - packetsBefore;
    double library = 0;
    std::vector<double> perThread;
    for (const auto& [tid, cpu] : threadsAfter) {
      if (tid == self_tid) continue;
      auto was = threadsBefore.find(tid);
      const double used = cpu - (was == threadsBefore.end() ? 0.0 : was->second);
      library += used;
      perThread.push_back(used);
    }
    std::sort(perThread.rbegin(), perThread.rend());
    if (c.packets > 0) {
      for (double used : perThread)
        c.perThreadUs.push_back(used / static_cast<double>(c.packets) * 1e6);
      c.libraryUs = library / static_cast<double>(c.packets) * 1e6;
      c.processUs = (processAfter - processBefore) / static_cast<double>(c.packets) * 1e6;
      c.packetsPerSecond = static_cast<double>(c.packets) / elapsed;
    }
    const auto drainUntil = Clock::now() + std::chrono::seconds(5);
    while (gHost.aclPackets.load() - packetsBefore < sent && Clock::now() < drainUntil)
      std::this_thread::sleep_for(microseconds(200));
  }
  CloseCommPort(0);
  close(control[1]);
  if (spawned) {
    int status = 0;
    waitpid(child, &status, 0);
  }
  bcsp_tools::ClosePtyPair(&pty);
  c.plainCopyUs =
      PlainPtyEchoCpuUs(static_cast<size_t>(AclFrameLineBytes(size) + 0.5), quick ? 500 : 3000);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Baseline for what a hand-off between threads costs on this machine: two threads passing a
// token back and forth through a mutex and condition variable each, as the library's threads
// hand work on (host -> FSM, Rx -> FSM) and as the bench's host thread learns of an answer.

Percentiles ThreadHandoffRoundTrip(int rounds) {
  std::mutex lock;
  std::condition_variable changed;
  int turn = 0;  // 0: the main thread's, 1: the partner's; -1: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return turn != 0; });
      if (turn < 0) return;
      turn = 0;
      changed.notify_all();
    }
  });
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    std::unique_lock<std::mutex> guard(lock);
    turn = 1;
    changed.notify_all();
    changed.wait(guard, [&] { return turn == 0; });
    samples.push_back(Us(Clock::now() - start));
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    turn = -1;
  }
  changed.notify_all();
  partner.join();
  return Summarise(samples);
}

// ---------------------------------------------------------------------------------------------
// One profile's figures, the table and the JSON file.

struct ProfileFigures {
  const Profile* profile = nullptr;
  std::vector<GoodputRow> goodput;
  Turnarounds turnarounds;
  EmulatorTurnaround emulatorUnpaced, emulatorPaced, emulatorExact;
  Percentiles handoff;
  bool handoffMeasured = false;
  RoundTrip hci;
  std::vector<CpuFigures> cpu;
};

ProfileFigures RunProfile(const Profile& profile, const char* self, bool quick,
                          const std::string& only) {
  ProfileFigures f;
  f.profile = &profile;
  UseProfile(profile);
  const int rounds = quick ? 300 : 2000;
  auto wanted = [&](const char* part) {
    if (!only.empty() && only != part) return false;
    std::fprintf(stderr, "[%s] %s...\n", profile.name, part);
    return true;
  };
  if (wanted("goodput")) f.goodput = MeasureGoodput(quick);
  if (wanted("turnaround")) f.turnarounds = MeasureTurnarounds(rounds);
  if (wanted("emulator")) {
    f.emulatorUnpaced = MeasureEmulatorTurnaround(0, false, rounds);
    f.emulatorPaced = MeasureEmulatorTurnaround(3000000, false, rounds);
    f.emulatorExact = MeasureEmulatorTurnaround(3000000, true, rounds);
  }
  if (wanted("hci")) {
    f.hci = MeasureHciRoundTrip(rounds);
    f.handoff = ThreadHandoffRoundTrip(rounds);
    f.handoffMeasured = true;
  }
  if (wanted("cpu")) {
    for (uint16_t size : {uint16_t{27}, uint16_t{1021}})
      f.cpu.push_back(MeasureCpuPerPacket(self, size, 3000000, quick));
  }
  return f;
}

double Fraction(const GoodputRow& r, bool withAcks) {
  const double best = withAcks ? r.bestAcks : r.best;
  return best > 0 ? r.goodput / best : 0;
}

const GoodputRow* FindRow(const ProfileFigures& f, Flow flow, uint32_t baud, uint16_t size) {
  for (const GoodputRow& r : f.goodput) {
    if (r.flow == flow && r.baud == baud && r.size == size) return &r;
  }
  return nullptr;
}

// Figures by name, in print order; a negative or missing value is "not measured".
std::vector<std::pair<std::string, double>> NamedFigures(const ProfileFigures& f) {
  std::vector<std::pair<std::string, double>> v;
  auto add = [&](const char* name, double value, bool measured) {
    v.emplace_back(name, measured ? value : -1);
  };
  const Turnarounds& t = f.turnarounds;
  add("ack_turnaround_median_us", t.ack.median, t.ackSamples > 0);
  add("ack_turnaround_p99_us", t.ack.p99, t.ackSamples > 0);
  add("send_turnaround_median_us", t.send.median, t.sendSamples > 0);
  add("send_turnaround_p99_us", t.send.p99, t.sendSamples > 0);
  add("turnaround_raw_pty_echo_median_us", t.raw.median, t.frameBytes > 0);
  add("emulator_turnaround_median_us", f.emulatorUnpaced.ack.median, f.emulatorUnpaced.samples > 0);
  add("emulator_turnaround_p99_us", f.emulatorUnpaced.ack.p99, f.emulatorUnpaced.samples > 0);
  add("emulator_turnaround_paced_3000000_median_us", f.emulatorPaced.ack.median,
      f.emulatorPaced.samples > 0);
  add("emulator_turnaround_paced_3000000_p99_us", f.emulatorPaced.ack.p99,
      f.emulatorPaced.samples > 0);
  // The same with the emulator's exactPacing, as the goodput and lossy-line parts run it.
  add("emulator_turnaround_exact_3000000_median_us", f.emulatorExact.ack.median,
      f.emulatorExact.samples > 0);
  add("emulator_turnaround_exact_3000000_p99_us", f.emulatorExact.ack.p99,
      f.emulatorExact.samples > 0);
  // The pacing's own overhead per turnaround: two releases, each this much past its time.
  add("emulator_paced_3000000_overhead_us", 2 * f.emulatorPaced.lateUsPerFrame,
      f.emulatorPaced.lateUsPerFrame >= 0);
  add("emulator_exact_3000000_overhead_us", 2 * f.emulatorExact.lateUsPerFrame,
      f.emulatorExact.lateUsPerFrame >= 0);
  // What the paced figure spends on the line: the frame in and an ack-only frame out.
  add("emulator_paced_3000000_line_time_us", (AclFrameLineBytes(27) + kAckFrameBytes) * 10 / 3.0,
      f.emulatorPaced.samples > 0);
  add("hci_round_trip_median_us", f.hci.library.median, f.hci.samples > 0);
  add("hci_round_trip_p99_us", f.hci.library.p99, f.hci.samples > 0);
  add("hci_raw_pty_echo_median_us", f.hci.raw.median, f.hci.commandFrameBytes > 0);
  add("hci_round_trip_over_raw_echo",
      f.hci.raw.median > 0 ? f.hci.library.median / f.hci.raw.median : -1,
      f.hci.samples > 0 && f.hci.raw.median > 0);
  add("thread_handoff_round_trip_median_us", f.handoff.median, f.handoffMeasured);
  // Always both sizes, so that the names stay the same when a part was not run.
  for (uint16_t bytes : {uint16_t{27}, uint16_t{1021}}) {
    CpuFigures c;
    for (const CpuFigures& measured : f.cpu) {
      if (measured.size == bytes) c = measured;
    }
    const std::string size = std::to_string(bytes);
    v.emplace_back("cpu_library_3000000_" + size + "_us_per_packet", c.libraryUs);
    v.emplace_back("cpu_process_3000000_" + size + "_us_per_packet", c.processUs);
    v.emplace_back("cpu_plain_pty_echo_" + size + "_us_per_packet", c.plainCopyUs);
    v.emplace_back("packets_per_second_3000000_" + size, c.packets > 0 ? c.packetsPerSecond : -1);
  }
  return v;
}

void PrintTables(const std::vector<ProfileFigures>& all, bool quick) {
  std::printf("libbcsp system benchmark%s, %u cores\n", quick ? " (--quick)" : "",
              std::thread::hardware_concurrency());
  for (const ProfileFigures& f : all) {
    std::printf("profile %-12s time-outs", f.profile->name);
    for (uint32_t v : f.profile->timeouts)
      std::printf(" %u", v);
    std::printf("\n");
  }
  std::printf("\n1. Goodput as a fraction of the line's best (emuRtx/hostRt: retransmissions)\n");
  std::printf("%-9s %8s %7s", "flow", "baud", "payload");
  for (const ProfileFigures& f : all)
    std::printf(" | %-12s %7s %9s", f.profile->name, "w/acks", "rtx e/h");
  std::printf("\n");
  for (Flow flow : {Flow::OneWay, Flow::Loopback}) {
    for (uint32_t baud : {115200u, 921600u, 3000000u}) {
      for (uint16_t size : {uint16_t{27}, uint16_t{251}, uint16_t{1021}}) {
        std::printf("%-9s %8u %7u", flow == Flow::Loopback ? "loopback" : "one-way", baud, size);
        for (const ProfileFigures& f : all) {
          const GoodputRow* r = FindRow(f, flow, baud, size);
          if (r == nullptr) {
            std::printf(" | %-12s %7s %9s", "-", "-", "-");
            continue;
          }
          char acks[16] = "";
          if (flow == Flow::Loopback)
            std::snprintf(acks, sizeof acks, "%6.1f%%", 100 * Fraction(*r, true));
          char rtx[24];
          std::snprintf(rtx, sizeof rtx, "%llu/%llu",
                        static_cast<unsigned long long>(r->emulatorRetransmissions),
                        static_cast<unsigned long long>(r->hostRepeats));
          std::printf(" | %11.1f%% %7s %9s", 100 * Fraction(*r, false), acks, rtx);
        }
        std::printf("\n");
      }
    }
  }
  std::printf(
      "   line best: baud/10 bytes/s times payload / (delimiters + header + ACL header +\n"
      "   payload + escapes) of one data frame. one-way: reliable channel 4, acknowledged only;\n"
      "   loopback: ACL on channel 6 echoed by the emulator, so its acks wait behind echo data,\n"
      "   and 'w/acks' also counts the host's 6-byte ack-only frame per echo (above 100%%\n"
      "   where the host's own data frames carried some of those acknowledgements).\n\n");

  std::printf("2-5. Latency and CPU\n%-48s", "figure");
  for (const ProfileFigures& f : all)
    std::printf(" %14s", f.profile->name);
  std::printf("\n");
  std::vector<std::vector<std::pair<std::string, double>>> named;
  for (const ProfileFigures& f : all)
    named.push_back(NamedFigures(f));
  for (size_t i = 0; i < named[0].size(); ++i) {
    std::printf("%-48s", named[0][i].first.c_str());
    for (const auto& n : named) {
      if (n[i].second < 0) {
        std::printf(" %14s", "-");
      } else {
        std::printf(" %14.2f", n[i].second);
      }
    }
    std::printf("\n");
  }
  std::printf(
      "   turnarounds: on the pty master, the scripted peer's read of the answer minus its\n"
      "   write; they include one crossing of the pty each way, as the raw echo does (%zu-byte\n"
      "   frame). emulator turnaround: a scripted host's reliable 27-byte ACL frame to the\n"
      "   first frame that acknowledges it. hci round trip: HCI_Read_BD_ADDR through libbcsp,\n"
      "   beside the raw echo of its %zu-byte frame on the same pair. cpu_library: CPU of the\n"
      "   library's threads per looped-back packet (one sent, its echo received), the emulator\n"
      "   in a child process paced at 3000000 baud; cpu_process adds the bench's own polling\n"
      "   thread; cpu_plain_pty_echo: one frame-sized echo through a pty, both ends here.\n"
      "   thread_handoff: two threads passing a token through a condition variable and back.\n",
      all[0].turnarounds.frameBytes, all[0].hci.commandFrameBytes);
  for (const ProfileFigures& f : all) {
    for (const CpuFigures& c : f.cpu) {
      std::printf("   %s, %u bytes: library CPU us per packet by thread, largest first:",
                  f.profile->name, c.size);
      for (double us : c.perThreadUs)
        std::printf(" %.1f", us);
      std::printf("\n");
    }
  }
}

void PrintJsonNumber(FILE* f, double value) {
  if (value < 0) {
    std::fprintf(f, "null");
  } else {
    std::fprintf(f, "%.6g", value);
  }
}

bool WriteJson(const std::string& path, const std::vector<ProfileFigures>& all,
               const std::vector<LossyRow>& lossy, bool quick) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "{\n  \"format\": 1,\n  \"cores\": %u,\n  \"quick\": %s,\n  \"profiles\": {\n",
               std::thread::hardware_concurrency(), quick ? "true" : "false");
  for (size_t p = 0; p < all.size(); ++p) {
    const ProfileFigures& pf = all[p];
    std::fprintf(f, "    \"%s\": {\n", pf.profile->name);
    for (const auto& [name, value] : NamedFigures(pf)) {
      std::fprintf(f, "      \"%s\": ", name.c_str());
      PrintJsonNumber(f, value);
      std::fprintf(f, ",\n");
    }
    std::fprintf(f, "      \"goodput\": {\n");
    const struct {
      const char* name;
      Flow flow;
      bool acks;
    } directions[] = {{"one-way", Flow::OneWay, false},
                      {"loopback", Flow::Loopback, false},
                      {"loopback-with-acks", Flow::Loopback, true}};
    for (size_t d = 0; d < 3; ++d) {
      std::fprintf(f, "        \"%s\": {", directions[d].name);
      const uint32_t bauds[] = {115200u, 921600u, 3000000u};
      for (size_t b = 0; b < 3; ++b) {
        std::fprintf(f, "%s\"%u\": {", b == 0 ? "" : ", ", bauds[b]);
        const uint16_t sizes[] = {27, 251, 1021};
        for (size_t s = 0; s < 3; ++s) {
          const GoodputRow* r = FindRow(pf, directions[d].flow, bauds[b], sizes[s]);
          std::fprintf(f, "%s\"%u\": ", s == 0 ? "" : ", ", sizes[s]);
          PrintJsonNumber(f, r != nullptr ? Fraction(*r, directions[d].acks) : -1);
        }
        std::fprintf(f, "}");
      }
      std::fprintf(f, "}%s\n", d + 1 < 3 ? "," : "");
    }
    std::fprintf(f, "      }\n    }%s\n", p + 1 < all.size() ? "," : "");
  }
  std::fprintf(f, "  },\n  \"lossy\": [");
  for (size_t i = 0; i < lossy.size(); ++i) {
    const LossyRow& r = lossy[i];
    std::fprintf(f,
                 "%s\n    {\"baud\": %u, \"payload\": %u, \"loss\": %g, \"mode\": \"%s\", "
                 "\"goodput_fraction\": ",
                 i == 0 ? "" : ",", r.baud, r.size, r.drop, r.adaptive ? "adaptive" : "fixed");
    PrintJsonNumber(f, r.fraction);
    std::fprintf(f, ", \"lost_frames\": %llu, \"retransmissions_per_lost\": ",
                 static_cast<unsigned long long>(r.lost));
    PrintJsonNumber(f, r.lost ? static_cast<double>(r.retransmissions) / r.lost : -1);
    std::fprintf(f, ", \"idle_ms_per_lost\": ");
    PrintJsonNumber(f, r.idleMsPerLost);
    std::fprintf(f, ", \"idle_fraction\": ");
    PrintJsonNumber(f, r.idleFraction);
    std::fprintf(f, ", \"repeated_acks\": %llu}", static_cast<unsigned long long>(r.outOfOrder));
  }
  std::fprintf(f, "%s]\n}\n", lossy.empty() ? "" : "\n  ");
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string jsonPath;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--emulator-fd") == 0 && i + 2 < argc) {
      return RunEmulatorChild(std::atoi(argv[i + 1]),
                              static_cast<uint32_t>(std::strtoul(argv[i + 2], nullptr, 10)));
    }
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
      jsonPath = argv[++i];
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--quick] [--json FILE] [--only goodput|turnaround|emulator|hci|cpu|lossy]\n",
          argv[0]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // A registry file of this run's own, so the benchmark never touches the user's.
  gRegistryPath = "/tmp/bcsp_system_bench_" + std::to_string(getpid()) + ".reg";
  setenv("BCSP_REGISTRY", gRegistryPath.c_str(), 1);
  RegisterAddRcvData(&OnData);

  const auto began = Clock::now();
  std::vector<ProfileFigures> all;
  for (const Profile& profile : kProfiles)
    all.push_back(RunProfile(profile, "/proc/self/exe", quick, only));
  std::vector<LossyRow> lossy;
  if (only.empty() || only == "lossy") lossy = MeasureLossyLine(quick);
  PrintTables(all, quick);
  PrintLossyTable(lossy);
  std::printf("\ntotal run time %.1f s\n", Seconds(Clock::now() - began));
  int result = 0;
  if (!jsonPath.empty() && !WriteJson(jsonPath, all, lossy, quick)) {
    std::fprintf(stderr, "cannot write %s\n", jsonPath.c_str());
    result = 1;
  }
  std::remove(gRegistryPath.c_str());
  std::remove((gRegistryPath + ".lock").c_str());
  return result;
}

// System benchmark: libbcsp (the shared library, through its C interface) on pseudo-terminals
// against the controller emulator or a small scripted peer. Prints tables; asserts nothing.
// Every figure is printed beside the baseline it is measured against in the same run.
//
//   system_bench [--quick]
//
// 1. ACL goodput host -> emulator on the emulator's line paced at 115200, 921600 and 3000000
//    baud (both ways, as a full-duplex UART: a byte reaches the far end once its 10 bit times
//    have passed), as a fraction of the best the line allows for the payload size.
// 2. Acknowledgement turnaround (last byte of a reliable frame in, to its ack-only frame out)
//    and send turnaround (ack in, to the next waiting frame out), taken on the pty master by
//    a scripted peer, beside the raw round trip of a pty pair with a plain echo.
// 3. HCI command round trip through the library against the emulator, beside the raw echo.
// 4. CPU seconds per megabyte moved (getrusage), with the emulator in a child process so that
//    only the host's side is counted, beside a plain pty copy of the same bytes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

uintptr_t OpenPort(const std::string& path) {
  std::string name = path;
  return OpenCommPort(name.data());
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

Percentiles RawEchoRoundTrip(const bcsp_tools::PtyPair& pty, size_t size, int rounds) {
  // Whatever the measurement left in either direction must not count as an echo.
  tcflush(pty.slaveHold, TCIOFLUSH);
  tcflush(pty.master, TCIOFLUSH);
  const int slave = pty.slaveHold;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t buffer[4096];
    while (!stop.load()) {
      pollfd p{slave, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(slave, buffer, sizeof buffer);
      if (n > 0) WriteAll(slave, buffer, static_cast<size_t>(n));
    }
  });
  const Bytes message(size, 0x55);
  std::vector<double> samples;
  uint8_t buffer[4096];
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    WriteAll(pty.master, message.data(), message.size());
    size_t got = 0;
    while (got < size) {
      pollfd p{pty.master, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = read(pty.master, buffer, sizeof buffer);
      if (n > 0) got += static_cast<size_t>(n);
    }
    samples.push_back(Us(Clock::now() - start));
  }
  stop = true;
  echo.join();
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
      bcsp_tools::ControllerEmulator emulator(config);
      emulator.Start(pty.master);
      if (OpenPort(pty.slavePath) == 0) {
        std::fprintf(stderr, "goodput: the link did not come up at %u baud\n", baud);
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
  if (OpenPort(pty.slavePath) == 0) {
    std::fprintf(stderr, "hci: the link did not come up\n");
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
// CPU per megabyte, the emulator in a child process (this program again, --emulator-fd).

struct CpuRow {
  const char* what;
  double megabytes;
  double user, system;  // seconds
};

double TimevalSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

int RunEmulatorChild(int fd) {
  bcsp_tools::ControllerEmulator emulator;
  if (!emulator.Start(fd)) return 1;
  uint8_t byte;
  while (read(0, &byte, 1) > 0) {
  }  // until the parent closes our stdin
  emulator.Stop();
  return 0;
}

std::vector<CpuRow> MeasureCpu(const char* self, bool quick) {
  std::vector<CpuRow> rows;
  const double seconds = quick ? 0.5 : 2.0;
  constexpr uint16_t kSize = 1021;

  // The library: ACL both ways (the emulator's loopback), counted in this process only.
  bcsp_tools::PtyPair pty;
  std::string error;
  int control[2];
  if (!bcsp_tools::OpenPtyPair(&pty, &error) || pipe2(control, O_CLOEXEC) != 0) return rows;
  constexpr int kChildFd = 100;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, control[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pty.master, kChildFd);
  std::string fdArg = std::to_string(kChildFd);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--emulator-fd"), fdArg.data(),
                  nullptr};
  pid_t child = -1;
  const bool spawned = posix_spawn(&child, self, &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(control[0]);
  if (spawned && OpenPort(pty.slavePath) != 0) {
    const Bytes packet = AclPacket(kSize);
    const uint64_t echoedBefore = gHost.aclBytes.load();
    const uint64_t packetsBefore = gHost.aclPackets.load();
    uint64_t sent = 0;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      while (sent - (gHost.aclPackets.load() - packetsBefore) < 64) {
        if (SendHostPacket(packet) == 0) break;
        ++sent;
      }
      std::this_thread::sleep_for(microseconds(200));
    }
    const auto drainUntil = Clock::now() + std::chrono::seconds(5);
    while (gHost.aclPackets.load() - packetsBefore < sent && Clock::now() < drainUntil) {
      std::this_thread::sleep_for(microseconds(200));
    }
    getrusage(RUSAGE_SELF, &after);
    const double moved =
        static_cast<double>(sent * kSize + (gHost.aclBytes.load() - echoedBefore)) / 1e6;
    rows.push_back(CpuRow{"libbcsp host process (ACL both ways)", moved,
                          TimevalSeconds(after.ru_utime) - TimevalSeconds(before.ru_utime),
                          TimevalSeconds(after.ru_stime) - TimevalSeconds(before.ru_stime)});
    CloseCommPort(0);
  }
  close(control[1]);
  if (spawned) {
    int status = 0;
    waitpid(child, &status, 0);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    if (!rows.empty()) {
      rows.push_back(CpuRow{"emulator child (whole life, reference)", rows[0].megabytes,
                            TimevalSeconds(children.ru_utime), TimevalSeconds(children.ru_stime)});
    }
  }
  bcsp_tools::ClosePtyPair(&pty);

  // Baseline: the same kind of pty carrying the bytes with no protocol, both ends here.
  bcsp_tools::PtyPair raw;
  if (!bcsp_tools::OpenPtyPair(&raw, &error)) return rows;
  const int slave = open(raw.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const uint64_t total = rows.empty() ? 4'000'000 : static_cast<uint64_t>(rows[0].megabytes * 1e6);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::thread reader([&] {
    uint8_t buffer[4096];
    uint64_t got = 0;
    while (got < total) {
      pollfd p{slave, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = read(slave, buffer, sizeof buffer);
      if (n > 0) got += static_cast<uint64_t>(n);
    }
  });
  const Bytes chunk(kSize + 10, 0x55);
  for (uint64_t written = 0; written < total; written += chunk.size()) {
    WriteAll(raw.master, chunk.data(), chunk.size());
  }
  reader.join();
  getrusage(RUSAGE_SELF, &after);
  rows.push_back(CpuRow{"baseline: plain pty copy, both ends", static_cast<double>(total) / 1e6,
                        TimevalSeconds(after.ru_utime) - TimevalSeconds(before.ru_utime),
                        TimevalSeconds(after.ru_stime) - TimevalSeconds(before.ru_stime)});
  close(slave);
  bcsp_tools::ClosePtyPair(&raw);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--emulator-fd") == 0 && i + 1 < argc) {
      return RunEmulatorChild(std::atoi(argv[i + 1]));
    }
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // A registry file of this run's own, so the benchmark never touches the user's.
  const std::string registry = "/tmp/bcsp_system_bench_" + std::to_string(getpid()) + ".reg";
  setenv("BCSP_REGISTRY", registry.c_str(), 1);
  RegisterAddRcvData(&OnData);

  const auto began = Clock::now();
  const int rounds = quick ? 300 : 2000;

  std::printf("libbcsp system benchmark%s\n\n", quick ? " (--quick)" : "");

  std::printf("1. ACL goodput host -> emulator, the emulator's line paced (both directions)\n");
  std::printf("%-9s %8s %7s %7s %7s %11s %11s %7s %11s %7s %6s %6s\n", "flow", "baud", "payload",
              "packets", "time s", "goodput B/s", "line best", "of best", "best w/acks", "of that",
              "emuRtx", "hostRt");
  for (const GoodputRow& r : MeasureGoodput(quick)) {
    std::printf("%-9s %8u %7u %7llu %7.3f %11.0f %11.0f %6.1f%% %11.0f %6.1f%% %6llu %6llu\n",
                r.flow == Flow::Loopback ? "loopback" : "one-way", r.baud, r.size,
                static_cast<unsigned long long>(r.packets), r.seconds, r.goodput, r.best,
                100 * r.goodput / r.best, r.bestAcks, 100 * r.goodput / r.bestAcks,
                static_cast<unsigned long long>(r.emulatorRetransmissions),
                static_cast<unsigned long long>(r.hostRepeats));
  }
  std::printf(
      "   line best: baud/10 bytes/s times payload / (delimiters + header + ACL header + payload\n"
      "   + escapes) of one data frame. loopback: ACL on channel 6, echoed by the emulator, so\n"
      "   its acks wait behind echo data and 'w/acks' also counts the host's 6-byte ack-only\n"
      "   frame per echo; one-way: the same frames on reliable channel 4, acknowledged only.\n"
      "   emuRtx: emulator retransmissions; hostRt: host frames the emulator saw twice or out\n"
      "   of order (host retransmissions).\n\n");

  const Turnarounds t = MeasureTurnarounds(rounds);
  std::printf("2. Turnarounds on the pty master (scripted peer), microseconds\n");
  std::printf("%-52s %8s %8s %8s\n", "", "median", "p99", "samples");
  std::printf("%-52s %8.1f %8.1f %8zu\n", "ack turnaround (reliable frame in -> ack out)",
              t.ack.median, t.ack.p99, t.ackSamples);
  std::printf("%-52s %8.1f %8.1f %8zu\n", "send turnaround (ack in -> next waiting frame out)",
              t.send.median, t.send.p99, t.sendSamples);
  std::printf(
      "%-52s %8.1f %8.1f %8d\n",
      ("baseline: raw pty echo round trip, " + std::to_string(t.frameBytes) + " bytes").c_str(),
      t.raw.median, t.raw.p99, rounds);
  std::printf(
      "   both turnarounds include one crossing of the same pty pair each way, as the baseline\n"
      "   does.\n\n");

  const RoundTrip hci = MeasureHciRoundTrip(rounds);
  std::printf("3. HCI command round trip (HCI_Read_BD_ADDR), microseconds\n");
  std::printf("%-52s %8s %8s %8s\n", "", "median", "p99", "samples");
  std::printf("%-52s %8.1f %8.1f %8zu\n", "through libbcsp against the emulator",
              hci.library.median, hci.library.p99, hci.samples);
  std::printf(
      "%-52s %8.1f %8.1f %8d\n",
      ("baseline: raw pty echo round trip, " + std::to_string(hci.commandFrameBytes) + " bytes")
          .c_str(),
      hci.raw.median, hci.raw.p99, rounds);
  std::printf("\n");

  std::printf("4. CPU per megabyte moved (getrusage)\n");
  std::printf("%-42s %8s %10s %10s\n", "", "MB", "user s/MB", "sys s/MB");
  for (const CpuRow& r : MeasureCpu("/proc/self/exe", quick)) {
    const double mb = r.megabytes > 0 ? r.megabytes : 1;
    std::printf("%-42s %8.2f %10.4f %10.4f\n", r.what, r.megabytes, r.user / mb, r.system / mb);
  }
  std::printf(
      "   MB moved: ACL data bytes sent plus received by the host; the baseline copies\n"
      "   that many bytes through one pty, writer and reader both in this process.\n\n");
  std::printf("total run time %.1f s\n", Seconds(Clock::now() - began));
  std::remove(registry.c_str());
  std::remove((registry + ".lock").c_str());
  return 0;
}

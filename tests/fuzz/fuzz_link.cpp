// The linked pair under fire: the whole system on the sim backend, the controller emulator on
// the sim line, and a program of steps taken from the input. After every step a checker
// beside the system asserts what the link promises, and aborts loudly when it is broken:
//   - every reliable packet one end accepted reaches the other end exactly once and in order,
//     unless the host's link was reported lost (or the host closed its port) while it was
//     pending; both directions, all reliable channels as one stream; the one replay BCSP
//     cannot avoid, one end's unacknowledged packets sent again into the other end's next
//     session, is allowed once per host reopen, host link reset or chip restart (towards the
//     chip only until the host resets or closes its own link, which drops what it could
//     replay);
//   - with the link up and the line clean for 30 virtual seconds, every accepted packet that
//     was not excused so has arrived (no stall), and the link is up; then a few packets each
//     way are all accepted and arrive, with no reset;
//   - after the close no buffer, handle or thread is left (the sim's live counts);
//   - no deadlock (the sim's own detector aborts when everything waits with no deadline).
//
// Input: a configuration prefix, then steps. Prefix byte 0: bit 0 the emulator sends CRC
// trailers; bit 1 its restarts are slow (the host's SYNC is ignored for 700 ms); bit 2 unused
// (it chose the strict link-up, now the emulator's default: a chip that breaks the SHY rule
// is not what the host is checked against); bit 3 the host's adaptive retransmission time
// (registry "AdaptiveAckTimeout" 1). Byte 1: the largest payload (16 << (b % 7)).
// Each step is a kind byte and the arguments its handler draws; kind 0 only lets time pass,
// so an input read past its end (zeros) is harmless. Disruptive steps (restart, close and
// reopen) take effect only when their argument says so, keeping them rare.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bcsp/bcsp.h"
#include "codec/slip.h"
#include "link/link_layer.h"
#include "platform/sim/sim.h"
#include "sim_line.h"
#include "support/platform.h"

namespace {

using bcsp_tools::EmuMs;
using bcsp_tools::EmuTime;
using bcsp_tools::FaultLine;
using Bytes = std::vector<uint8_t>;

// FUZZ_LINK_TRACE=1 prints every step, notice and arrival (for reading a finding).
bool Tracing() {
  static const bool on = std::getenv("FUZZ_LINK_TRACE") != nullptr;
  return on;
}
#define TRACE(...)                                                                  \
  do {                                                                              \
    if (Tracing()) {                                                                \
      std::fprintf(stderr, "[%llu] ", static_cast<unsigned long long>(sim::Now())); \
      std::fprintf(stderr, __VA_ARGS__);                                            \
      std::fprintf(stderr, "\n");                                                   \
    }                                                                               \
  } while (0)

[[noreturn]] void Broken(const char* what, uint64_t a = 0, uint64_t b = 0) {
  std::fprintf(stderr, "fuzz_link: invariant broken at %llu ms: %s (%llu, %llu)\n",
               static_cast<unsigned long long>(sim::Now()), what,
               static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  std::abort();
}

// ----- the input ------------------------------------------------------------------------------

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  bool Done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// ----- the checker ----------------------------------------------------------------------------

// Periods in which the host's link was down: from a lost notice (or a close) to the next
// restored notice (or the open's link-up).
class DownPeriods {
 public:
  void Down(uint64_t t) {
    if (!down_) periods_.push_back({t, UINT64_MAX});
    down_ = true;
  }
  void Up(uint64_t t) {
    if (down_) periods_.back().second = t;
    down_ = false;
  }
  // A down period overlapping [from, to].
  bool Overlaps(uint64_t from, uint64_t to) const {
    for (const auto& p : periods_)
      if (p.first <= to && p.second >= from) return true;
    return false;
  }
  void Clear() {
    periods_.clear();
    down_ = false;
  }
  // A moment that excuses what was pending across it (a chip restart), without a down state.
  void Instant(uint64_t t) { periods_.push_back({t, t}); }
  // These periods and another's.
  DownPeriods With(const DownPeriods& other) const {
    DownPeriods both = *this;
    both.periods_.insert(both.periods_.end(), other.periods_.begin(), other.periods_.end());
    return both;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> periods_;
  bool down_ = false;
};

// One direction's reliable stream: ids in acceptance order.
class Stream {
 public:
  explicit Stream(const char* name) : name_(name) {}
  uint32_t Accept(uint64_t t) {
    TRACE("%s accepted %zu", name_, accepted_.size());
    accepted_.push_back(t);
    return static_cast<uint32_t>(accepted_.size() - 1);
  }
  void Unaccept() { accepted_.pop_back(); }  // the send was refused after all
  uint32_t NextId() const { return static_cast<uint32_t>(accepted_.size()); }
  // A delivery at `t`, checked against the down periods known now.
  void Delivered(uint32_t id, uint64_t t, const DownPeriods& down) {
    if (id >= accepted_.size()) Broken(name_, id, accepted_.size());  // never sent
    if (replayArmed_ && t >= replayAt_) {  // the first arrival of the new session
      if (t < replayVoidAt_ && id < next_ && id + kWindow >= next_) next_ = id;
      replayArmed_ = false;
    }
    if (id < next_) Broken("duplicate or out-of-order delivery", id, next_);
    for (uint32_t j = next_; j < id; ++j) {
      if (!down.Overlaps(accepted_[j], t)) Broken("packet lost without a reported reset", j, id);
    }
    next_ = id + 1;
  }
  // Everything accepted and not delivered by `t` must be excused.
  void CheckNoStall(uint64_t t, const DownPeriods& down) const {
    for (uint32_t j = next_; j < accepted_.size(); ++j) {
      if (!down.Overlaps(accepted_[j], t)) Broken("stall: accepted packet never arrived", j, t);
    }
  }
  // The receiving end started a new session. BCSP carries no session number: a sender that
  // never heard its last packets acknowledged (the acks were lost, and in LE_CURIOUS before
  // any data it takes the new session's SYNC for a repeat and keeps its numbering) sends them
  // again, and the new session takes them as new. So the first arrival after it may go back
  // by up to the window, once; from there on order holds again.
  // `t` is when the new session began: what arrived before it is the old session's.
  void AllowReplay(uint64_t t) {
    replayArmed_ = true;
    replayAt_ = t;
    replayVoidAt_ = UINT64_MAX;
  }
  // The sender reset its own link (or closed) at `t`: that drops its unacknowledged packets,
  // so nothing arriving from then on can be a legitimate replay.
  void VoidReplayFrom(uint64_t t) {
    if (replayArmed_ && t >= replayAt_) replayVoidAt_ = std::min(replayVoidAt_, t);
  }
  void Clear() {
    accepted_.clear();
    next_ = 0;
    replayArmed_ = false;
  }

 private:
  static constexpr uint32_t kWindow = 2;
  const char* name_;
  std::vector<uint64_t> accepted_;  // acceptance time by id
  uint32_t next_ = 0;               // lowest id that may still arrive
  bool replayArmed_ = false;
  uint64_t replayAt_ = 0;
  uint64_t replayVoidAt_ = UINT64_MAX;
};

struct Arrival {
  uint32_t id;
  uint64_t time;
};

// Shared between the system's threads (deliveries), the emulator's (deliveries at the chip)
// and the test thread (checks), under one lock.
struct World {
  std::mutex lock;
  std::vector<Arrival> atHost, atChip;
  DownPeriods down;
  // Chip restarts: a rebooting chip loses the packets it has taken in and not yet had
  // acknowledged, whether or not the host notices the restart (in LE_CURIOUS before any data
  // has flowed it answers the chip's SYNC and resets nothing). Only the chip's own stream is
  // excused by them.
  DownPeriods chipRestarts;
  Stream hostToChip{"host->chip: unknown id"};
  Stream chipToHost{"chip->host: unknown id"};
  bool crc = false;
};
World& W() {
  static World* world = new World;
  return *world;
}

// The id travels in the first four bytes behind each packet's own header; the rest is filler
// that depends on it, checked when the line cannot have damaged it unseen.
void PutId(Bytes* p, size_t at, uint32_t id, size_t size) {
  p->resize(at + std::max<size_t>(size, 4));
  std::memcpy(p->data() + at, &id, 4);
  for (size_t i = at + 4; i < p->size(); ++i)
    (*p)[i] = static_cast<uint8_t>(id + (i - at));
}
uint32_t GetId(const uint8_t* p, size_t count, size_t at, bool checkFiller) {
  if (count < at + 4) Broken("packet too short for its id", count);
  uint32_t id;
  std::memcpy(&id, p + at, 4);
  if (checkFiller) {
    for (size_t i = at + 4; i < count; ++i)
      if (p[i] != static_cast<uint8_t>(id + (i - at))) Broken("payload damaged", id, i);
  }
  return id;
}

constexpr uint8_t kEventCode = 0x3E;  // what the chip sends: never the link-lost event's 0xFF
constexpr uint16_t kCommandOpcode = 0x0401;

// ----- the host's end (the public C interface) -------------------------------------------------

int32_t OnHostData(uintptr_t, PacketBuffer* packet) {
  const uint8_t* p = packet->storage + packet->offset;
  const size_t n = packet->length;
  const uint64_t t = sim::Now();
  if (n >= 2 && p[0] == 4 && p[1] == 0xFF) {
    // The in-band lost notice; the broadcast carries it too and is what the checker reads.
  } else if (n >= 1 && (p[0] == 2 || p[0] == 4)) {
    const size_t at = p[0] == 2 ? 5 : 3;  // type + ACL header, or type + event header
    const uint32_t id = GetId(p, n, at, W().crc);
    std::lock_guard<std::mutex> guard(W().lock);
    W().atHost.push_back({id, t});
  } else {
    Broken("unexpected host packet type", n ? p[0] : 0);
  }
  PlatFree(packet);  // the sim counts the host's releases too
  return 0;
}

int32_t OnHostSco(uintptr_t, int32_t, uint8_t*, uint8_t*) {
  return 0;  // unreliable: may be lost or doubled; nothing to check
}

int32_t HostSend(const Bytes& hostPacket) {
  auto* p = static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + hostPacket.size()));
  p->length = static_cast<uint16_t>(hostPacket.size());
  p->offset = 0;
  std::memcpy(p->storage, hostPacket.data(), hostPacket.size());
  const int32_t sent = SendDataToInt(p);
  std::free(p);
  return sent;
}

// ----- the chip's end: the emulator with an HCI side that records and sends on demand -------

class FuzzSide : public bcsp_tools::HciSide {
 public:
  void OnCommand(const uint8_t* c, size_t n) override {
    // The host's close sends a real HCI_Reset of its own: not one of ours.
    if (n >= 2 && c[0] == (kCommandOpcode & 0xFF) && c[1] == (kCommandOpcode >> 8))
      Arrived(GetId(c, n, 3, false));
  }
  void OnAcl(const uint8_t* a, size_t n) override { Arrived(GetId(a, n, 4, false)); }
  void OnSco(const uint8_t*, size_t) override {}
  bcsp_tools::HciOut* Out() { return out_; }

 private:
  static void Arrived(uint32_t id) {
    std::lock_guard<std::mutex> guard(W().lock);
    W().atChip.push_back({id, sim::Now()});
  }
};

class QuietStore : public bcsp_tools::BccmdHandler {
 public:
  bool OnRequest(const uint8_t*, size_t, bcsp_tools::BccmdAction*) override { return true; }
};

// Frames as they cross the sim line, for FUZZ_LINK_TRACE.
void TraceFrames(bool toHost, const uint8_t* bytes, size_t count) {
  static SlipDecoder decoders[2];
  struct Ctx {
    bool toHost;
  } ctx{toHost};
  SlipDecodeWith(
      &decoders[toHost], bytes, static_cast<uint32_t>(count),
      [](void* c, uint16_t, PacketBuffer* p) {
        const uint8_t* h = p->storage;
        const uint16_t n = HeaderPayloadLength(h);
        uint32_t id = UINT32_MAX;
        const size_t at = HeaderChannel(h) == CHANNEL_ACL ? 4 : HeaderChannel(h) == 5 ? 2 : 0;
        if (at != 0 && n >= at + 4) std::memcpy(&id, h + 4 + at, 4);
        if (HeaderChannel(h) == CHANNEL_LE && n == 4)
          id = h[4];  // 0xDA SYNC, 0xAC SYNC-RESP,
                      // 0xAD CONF, 0xDE CONF-RESP
        TRACE("  %s ch %u %s seq %u ack %u len %u id %d",
              static_cast<Ctx*>(c)->toHost ? "chip->host" : "host->chip", HeaderChannel(h),
              HeaderReliable(h) ? "rel" : "unr", HeaderSeq(h), HeaderAck(h), n,
              static_cast<int>(id));
        PlatFree(p);
      },
      &ctx,
      [](PacketBuffer* p, uint32_t* collected) {
        if (CheckRxPacket(p, collected) == RX_CHECK_OK) return true;
        TRACE("  bad frame");
        return false;
      });
}

// ----- one run -------------------------------------------------------------------------------

class Run {
 public:
  explicit Run(Input* in) : in_(in) {}

  void Go() {
    const uint8_t flags = in_->Byte();
    maxPayload_ = static_cast<size_t>(16) << (in_->Byte() % 7);  // 16 .. 1024
    bcsp_tools::EmulatorConfig config;
    config.crc = (flags & 1) != 0;
    config.slowRebootMs = (flags & 2) != 0 ? 700 : 0;
    // Set either way: the sim's registry outlives one input.
    sim::RegPutDword(L"SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout",
                     L"AdaptiveAckTimeout", (flags & 8) != 0 ? 1 : 0);
    config.seed = 1;
    W().crc = config.crc;

    const size_t blocks = LiveBlocksNow();
    const size_t handles = sim::LiveHandles();
    emulator_ = std::make_unique<bcsp_tools::SimLineEmulator>(config, &side_, &store_);
    emulator_->Start();
    if (Tracing()) emulator_->SetTap(&TraceFrames);
    Open();

    for (int step = 0; step < kMaxSteps && !in_->Done(); ++step) {
      Step(in_->Byte());
      Check();
    }

    // The clean end: no fault left, the line quiet and good for 30 virtual seconds.
    emulator_->With([](FaultLine& line, EmuTime) { line.ClearFaults(); });
    if (!open_) Open();
    sim::RunFor(30'000);
    Check();
    if (Tracing()) {
      const bcsp_tools::EmulatorStats st = emulator_->Stats();
      TRACE(
          "end: host leState %u linkDown %u txSeq %u txAck %u credit %u; chip %s sent %llu "
          "retx %llu acks %llu ooo %llu ignored %llu bad %llu",
          linkLayer.leState, linkLayer.linkDown.load(), linkLayer.txSeq, linkLayer.txAck,
          linkLayer.windowCredit, bcsp_tools::EmulatorLinkStateName(emulator_->State()),
          (unsigned long long)st.reliableSent, (unsigned long long)st.retransmissions,
          (unsigned long long)st.acksSent, (unsigned long long)st.outOfOrder,
          (unsigned long long)st.ignoredWhileDown, (unsigned long long)st.badFrames);
    }
    if (open_ && linkLayer.linkDown.load() != 0 && !failedSeen_)
      Broken("link down after 30 s of clean line, without a failed notice");
    CheckNoStall();
    if (open_ && linkLayer.linkDown.load() == 0) FinalExchange();

    Close();
    emulator_->Stop();
    emulator_.reset();
    sim::RunUntilIdle();
    // What the sim recorded goes within the run: freed in the next one, it would leave this
    // run with more allocations than releases, and libFuzzer would run it again under a leak
    // check (which costs more than the run).
    sim::ClearWrites();
    sim::ClearMessages();
    sim::ClearDebugLines();
    if (sim::LiveThreads() != 0) Broken("threads left after close", sim::LiveThreads());
    if (LiveBlocksNow() != blocks) Broken("buffers leaked", LiveBlocksNow(), blocks);
    if (sim::LiveHandles() != handles) Broken("handles leaked", sim::LiveHandles(), handles);
  }

 private:
  static constexpr int kMaxSteps = 48;
  static constexpr int kFinalPackets = 3;  // each way
  static constexpr uint32_t kFinalMs = 3000;

  void CheckNoStall() {
    std::lock_guard<std::mutex> guard(W().lock);
    W().hostToChip.CheckNoStall(sim::Now(), W().down);
    W().chipToHost.CheckNoStall(sim::Now(), W().down.With(W().chipRestarts));
  }

  // With the link up on a clean line, every send each way must be taken and arrive, with no
  // reset: a library that refuses or drops sends while up passes every other check.
  void FinalExchange() {
    finalFrom_ = sim::Now();
    for (int i = 0; i < kFinalPackets; ++i) {
      if (!HostReliable(i % 2 == 0 ? HCI_ACL : HCI_COMMAND))
        Broken("host send refused with the link up", static_cast<uint64_t>(i));
      if (!ChipReliable(i % 2 == 0 ? HCI_ACL : HCI_EVENT))
        Broken("chip send refused with the link up", static_cast<uint64_t>(i));
    }
    sim::RunFor(kFinalMs);
    Check();
    if (linkLayer.linkDown.load() != 0) Broken("link down after the final exchange");
    CheckNoStall();
  }

  // The system's decoder record may hold a partly collected frame across close and reopen:
  // not a leak.
  static size_t LiveBlocksNow() { return sim::LiveBlocks() - (slipDecoder.packet != nullptr); }

  // What is on the wire towards the host when it closes or opens its port is lost: the port
  // purges at the open, and frames held by a line stall must not reach a new session (BCSP has
  // no session number to tell them from new ones).
  void FlushToHost() {
    emulator_->With([](FaultLine& line, EmuTime) { line.Flush(FaultLine::Way::ToHost); });
  }
  // The same towards the chip at the close: a stall holds the frames in the host's transmit
  // buffer, which the close purges, so the old session's frames never reach the chip after
  // the new session's SYNC.
  void FlushBothWays() {
    emulator_->With([](FaultLine& line, EmuTime) {
      line.Flush(FaultLine::Way::ToHost);
      line.Flush(FaultLine::Way::ToChip);
    });
  }
  void Open() {
    FlushToHost();
    char name[] = "COM1";
    const bool reopen = reopen_;
    const uint64_t openedAt = sim::Now();  // the chip may answer before the open returns
    open_ = OpenCommPort(name) != 0;
    reopen_ = true;
    std::lock_guard<std::mutex> guard(W().lock);
    if (reopen) W().chipToHost.AllowReplay(openedAt);
    if (open_) W().down.Up(sim::Now());
  }
  void Close() {
    if (!open_) return;
    {
      std::lock_guard<std::mutex> guard(W().lock);
      W().down.Down(sim::Now());
      W().hostToChip.VoidReplayFrom(sim::Now());
    }
    CloseCommPort(0);
    FlushBothWays();
    open_ = false;
    Check();
  }

  size_t Size() { return 1 + (in_->Word() % maxPayload_); }
  uint32_t Ms(uint32_t scale) { return 1 + static_cast<uint32_t>(in_->Byte()) * scale; }

  void Step(uint8_t kind) {
    TRACE("step %d (host link %s, chip %s)", kind % 16, linkLayer.linkDown.load() ? "down" : "up",
          bcsp_tools::EmulatorLinkStateName(emulator_->State()));
    switch (kind % 16) {
      case 0:  // time passes a little
        sim::RunFor(1 + in_->Byte() % 8);
        return;
      case 1:
        HostReliable(HCI_ACL);
        break;
      case 2:
        HostReliable(HCI_COMMAND);
        break;
      case 3: {  // unreliable: SCO
        Bytes p{3, 0x01, 0x00, 0};
        p.resize(4 + std::min<size_t>(Size(), 255));
        p[3] = static_cast<uint8_t>(p.size() - 4);
        HostSend(p);
        break;
      }
      case 4:
        ChipReliable(HCI_ACL);
        break;
      case 5:
        ChipReliable(HCI_EVENT);
        break;
      case 6: {
        const size_t n = std::min<size_t>(Size(), 255);
        emulator_->With([&](FaultLine&, EmuTime) {
          Bytes p{0x01, 0x00, static_cast<uint8_t>(n)};
          p.resize(3 + n);
          side_.Out()->SendSco(std::move(p));
        });
        break;
      }
      case 7:
      case 8:
      case 9:
      case 10: {
        const uint8_t arg = in_->Byte();
        const FaultLine::Way way = (arg & 1) ? FaultLine::Way::ToChip : FaultLine::Way::ToHost;
        // Stalls below the SYNC period: a line that holds frames across a re-synchronisation
        // replays an old session's numbers, which BCSP cannot tell from new ones.
        const uint32_t delayMs = Ms(1);
        emulator_->With([&](FaultLine& line, EmuTime) {
          TRACE("fault %d to %s (%u ms)", kind % 16,
                way == FaultLine::Way::ToChip ? "chip" : "host", delayMs);
          if (kind % 16 == 7) line.DropNext(way);
          if (kind % 16 == 8) {
            // Without a CRC a damaged payload cannot be seen: damage only what is checked.
            line.CorruptNext(way, way == FaultLine::Way::ToChip || !W().crc);
          }
          if (kind % 16 == 9) line.DuplicateNext(way);
          if (kind % 16 == 10) line.DelayNext(way, delayMs);
        });
        break;
      }
      case 11: {  // the chip withholds acknowledgements
        const uint32_t ms = Ms(8);
        TRACE("withhold %u ms", ms);
        emulator_->With(
            [&](FaultLine& line, EmuTime now) { line.Core().WithholdAcks(now, EmuMs(ms)); });
        break;
      }
      case 12: {  // time passes
        const uint32_t ms = Ms(8);
        TRACE("run %u ms", ms);
        sim::RunFor(ms);
        break;
      }
      case 13: {  // the chip restarts (rare), perhaps slowly
        const uint8_t arg = in_->Byte();
        if (arg >= 24) break;
        const uint32_t ignoreMs = (arg & 1) ? 400 + arg * 40u : 0;
        TRACE("chip restart, SYNC ignored %u ms", ignoreMs);
        emulator_->With([&](FaultLine& line, EmuTime now) {
          // A rebooting chip's transmit buffer goes with it: what a stall held there would
          // reach the host as the old session's numbers after the new session's handshake.
          // Nor does it hear what was on the way to it: an old SYNC-RESP taken after the
          // reboot would bring it up without the host ever seeing its SYNC.
          line.Flush(FaultLine::Way::ToHost);
          line.Flush(FaultLine::Way::ToChip);
          line.Core().Restart(now, bcsp_tools::RebootKind::Restart, ignoreMs);
        });
        {
          std::lock_guard<std::mutex> hold(W().lock);
          W().chipRestarts.Instant(sim::Now());
          // A host in LE_CURIOUS that has seen no ack takes the restarted chip's SYNC for a
          // repeat, keeps its numbering and sends its unacknowledged packets again.
          W().hostToChip.AllowReplay(sim::Now());
        }
        break;
      }
      case 14: {  // the chip goes silent
        const uint32_t ms = Ms(8);
        TRACE("silent %u ms", ms);
        emulator_->With([&](FaultLine& line, EmuTime now) { line.Cut(now + EmuMs(ms)); });
        break;
      }
      case 15: {  // the host closes and reopens (rare)
        if (in_->Byte() >= 16) break;
        Close();
        Open();
        break;
      }
    }
    sim::RunFor(1);
  }

  enum Kind { HCI_COMMAND, HCI_ACL, HCI_EVENT };

  // False when the library refused the send.
  bool HostReliable(Kind kind) {
    const size_t size = Size();
    uint32_t id;
    {
      std::lock_guard<std::mutex> guard(W().lock);
      id = W().hostToChip.NextId();
    }
    Bytes p;
    if (kind == HCI_ACL) {
      p = {2, 0x01, 0x20, 0, 0};
      PutId(&p, 5, id, size);
      const uint16_t len = static_cast<uint16_t>(p.size() - 5);
      p[3] = static_cast<uint8_t>(len);
      p[4] = static_cast<uint8_t>(len >> 8);
    } else {
      p = {1, kCommandOpcode & 0xFF, kCommandOpcode >> 8, 0};
      PutId(&p, 4, id, std::min<size_t>(size, 255));
      p[3] = static_cast<uint8_t>(p.size() - 4);
    }
    // Accepted before the call returns: the chip may see it at once.
    {
      std::lock_guard<std::mutex> guard(W().lock);
      W().hostToChip.Accept(sim::Now());
    }
    if (HostSend(p) != static_cast<int32_t>(p.size())) {
      std::lock_guard<std::mutex> guard(W().lock);
      // Refused: nothing may have arrived for it (it was never on the line).
      for (const Arrival& a : W().atChip)
        if (a.id == id) Broken("a refused packet arrived", id);
      W().hostToChip.Unaccept();
      return false;
    }
    return true;
  }

  // False when the emulator refused the send (its queue was full).
  bool ChipReliable(Kind kind) {
    const size_t size = Size();
    bool ok = false;
    emulator_->With([&](FaultLine&, EmuTime) {
      std::lock_guard<std::mutex> guard(W().lock);
      const uint32_t id = W().chipToHost.NextId();
      Bytes p;
      if (kind == HCI_ACL) {
        p = {0x01, 0x20, 0, 0};
        PutId(&p, 4, id, size);
        const uint16_t len = static_cast<uint16_t>(p.size() - 4);
        p[2] = static_cast<uint8_t>(len);
        p[3] = static_cast<uint8_t>(len >> 8);
        ok = side_.Out()->SendAcl(std::move(p));
      } else {
        p = {kEventCode, 0};
        PutId(&p, 2, id, std::min<size_t>(size, 255));
        p[1] = static_cast<uint8_t>(p.size() - 2);
        ok = side_.Out()->SendEvent(std::move(p));
      }
      if (ok) W().chipToHost.Accept(sim::Now());
    });
    return ok;
  }

  // Takes in the notices and arrivals since the last check, in time order, and checks them.
  void Check() {
    std::vector<sim::Message> messages = sim::Messages();
    sim::ClearMessages();
    std::lock_guard<std::mutex> guard(W().lock);
    for (const sim::Message& m : messages) {
      if (m.message != BCSP_WM_LINK_NOTICE) continue;
      TRACE("notice %lx at %llu", static_cast<unsigned long>(m.lParam),
            static_cast<unsigned long long>(m.time));
      if (m.lParam == BCSP_LINK_NOTICE_LPARAM_LOST) {
        W().down.Down(m.time);
        W().chipToHost.AllowReplay(m.time);  // the host's re-synchronised link is a new session
        W().hostToChip.VoidReplayFrom(m.time);
        if (m.time >= finalFrom_) Broken("link reset during the final exchange", m.time);
      }
      if (m.lParam == BCSP_LINK_NOTICE_LPARAM_RESTORED) W().down.Up(m.time);
      if (m.lParam == BCSP_LINK_NOTICE_LPARAM_FAILED) {
        W().down.Down(m.time);
        failedSeen_ = true;
      }
    }
    for (const Arrival& a : W().atHost)
      TRACE("at host: %u (%llu)", a.id, static_cast<unsigned long long>(a.time));
    for (const Arrival& a : W().atChip)
      TRACE("at chip: %u (%llu)", a.id, static_cast<unsigned long long>(a.time));
    for (const Arrival& a : W().atHost)
      W().chipToHost.Delivered(a.id, a.time, W().down.With(W().chipRestarts));
    for (const Arrival& a : W().atChip)
      W().hostToChip.Delivered(a.id, a.time, W().down);
    W().atHost.clear();
    W().atChip.clear();
  }

  Input* in_;
  size_t maxPayload_ = 16;
  FuzzSide side_;
  QuietStore store_;
  std::unique_ptr<bcsp_tools::SimLineEmulator> emulator_;
  bool open_ = false;
  bool reopen_ = false;  // a port was opened before: the next open starts a new session
  bool failedSeen_ = false;
  uint64_t finalFrom_ = UINT64_MAX;  // when the final exchange began
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sim::AddDevice(L"COM1");
  RegisterAddRcvData(&OnHostData);
  RegisterRcvScoDataInd(&OnHostSco);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard<std::mutex> guard(W().lock);
    W().atHost.clear();
    W().atChip.clear();
    W().down.Clear();
    W().chipRestarts.Clear();
    W().hostToChip.Clear();
    W().chipToHost.Clear();
  }
  sim::ClearMessages();
  sim::ClearDebugLines();
  Input in(data, size);
  Run(&in).Go();
  return 0;
}

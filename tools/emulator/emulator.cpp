#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "codec/packet.h"
#include "hci.h"
#include "support/platform.h"

namespace bcsp_tools {

namespace {

constexpr uint8_t kSync[4] = {0xDA, 0xDC, 0xED, 0xED};
constexpr uint8_t kSyncResp[4] = {0xAC, 0xAF, 0xEF, 0xEE};
constexpr uint8_t kConf[4] = {0xAD, 0xEF, 0xAC, 0xED};
constexpr uint8_t kConfResp[4] = {0xDE, 0xAD, 0xD0, 0xD0};

constexpr size_t kWindow = 2;
// The protocol thread wakes at least this often, so a missed wake-up costs little.
constexpr int kMaxPollMs = 100;
// A writer that cannot get a frame out for this long (nobody reading the line) drops it,
// as a UART would lose bytes into a disconnected cable.
constexpr auto kWriteStall = std::chrono::seconds(2);
// A paced line holds at most this many received bytes not yet through it (a UART's receive
// buffer); the rest waits in the descriptor, so the sender is held back as by a real line.
constexpr size_t kRxBacklog = 4096;

bool Is(const uint8_t* payload, const uint8_t (&message)[4]) {
  return std::memcmp(payload, message, 4) == 0;
}

}  // namespace

struct ControllerEmulator::Counters {
  std::atomic<uint64_t> framesSent{0}, framesReceived{0}, reliableSent{0}, retransmissions{0},
      acksSent{0}, badFrames{0}, outOfOrder{0}, ignoredWhileDown{0}, framesDroppedTx{0},
      framesDroppedRx{0}, pendingOverflow{0}, bytesCorrupted{0}, bytesWritten{0}, bytesRead{0},
      syncsSent{0}, hciCommands{0}, aclEchoed{0}, scoEchoed{0}, bccmdRequests{0}, restarts{0},
      linkUps{0};
  std::atomic<uint16_t> lastOpcode{0};
  std::array<std::atomic<uint64_t>, 16> received{};
};

namespace {
// The validation callback has no context; the protocol thread names its counters here.
thread_local std::atomic<uint64_t>* tlsBadFrames = nullptr;
}  // namespace

const char* EmulatorLinkStateName(EmulatorLinkState state) {
  switch (state) {
    case EmulatorLinkState::Stopped:
      return "stopped";
    case EmulatorLinkState::Booting:
      return "booting";
    case EmulatorLinkState::Shy:
      return "shy";
    case EmulatorLinkState::Curious:
      return "curious";
    case EmulatorLinkState::Garrulous:
      return "garrulous";
  }
  return "?";
}

ControllerEmulator::ControllerEmulator(EmulatorConfig config)
    : config_(std::move(config)),
      responder_(config_.identity),
      random_(config_.seed),
      counters_(std::make_unique<Counters>()) {}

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
  decoder_ = SlipDecoder{};
  rxBacklog_.clear();
  rxHead_ = 0;
  rxReleased_ = 0;
  rxStart_ = rxLineFree_ = Clock::time_point{};
  random_.seed(config_.seed);
  responder_ = HciResponder(config_.identity);
  stopping_.store(false);
  restartRequested_.store(false);
  running_.store(true);
  try {
    writerThread_ = std::thread(&ControllerEmulator::WriterMain, this);
    protocolThread_ = std::thread(&ControllerEmulator::ProtocolMain, this);
  } catch (const std::system_error&) {
    Stop();
    return false;
  }
  return true;
}

void ControllerEmulator::Stop() {
  if (!running_.load()) return;
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> guard(writeLock_);
    writeReady_.notify_all();
  }
  const uint8_t one = 1;
  (void)!write(wakePipe_[1], &one, 1);
  if (protocolThread_.joinable()) protocolThread_.join();
  if (writerThread_.joinable()) writerThread_.join();
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  wakePipe_[0] = wakePipe_[1] = -1;
  {
    std::lock_guard<std::mutex> guard(writeLock_);
    writeQueue_.clear();
  }
  unacked_.clear();
  pending_.clear();
  fd_ = -1;
  state_.store(EmulatorLinkState::Stopped);
  running_.store(false);
}

void ControllerEmulator::Restart() {
  if (!running_.load()) return;
  restartRequested_.store(true);
  const uint8_t one = 1;
  (void)!write(wakePipe_[1], &one, 1);
}

EmulatorStats ControllerEmulator::Stats() const {
  const Counters& c = *counters_;
  EmulatorStats s;
  s.framesSent = c.framesSent.load();
  s.framesReceived = c.framesReceived.load();
  s.reliableSent = c.reliableSent.load();
  s.retransmissions = c.retransmissions.load();
  s.acksSent = c.acksSent.load();
  s.badFrames = c.badFrames.load();
  s.outOfOrder = c.outOfOrder.load();
  s.ignoredWhileDown = c.ignoredWhileDown.load();
  s.framesDroppedTx = c.framesDroppedTx.load();
  s.framesDroppedRx = c.framesDroppedRx.load();
  s.pendingOverflow = c.pendingOverflow.load();
  s.bytesCorrupted = c.bytesCorrupted.load();
  s.bytesWritten = c.bytesWritten.load();
  s.bytesRead = c.bytesRead.load();
  s.syncsSent = c.syncsSent.load();
  s.hciCommands = c.hciCommands.load();
  s.lastOpcode = c.lastOpcode.load();
  s.aclEchoed = c.aclEchoed.load();
  s.scoEchoed = c.scoEchoed.load();
  s.bccmdRequests = c.bccmdRequests.load();
  s.restarts = c.restarts.load();
  s.linkUps = c.linkUps.load();
  for (size_t i = 0; i < s.received.size(); ++i)
    s.received[i] = c.received[i].load();
  return s;
}

// ---------------------------------------------------------------------------------------------
// Protocol thread

void ControllerEmulator::ProtocolMain() {
  tlsBadFrames = &counters_->badFrames;
  Clock::time_point now = Clock::now();
  Reboot(now, false);
  if (config_.restartEveryMs != 0) {
    nextRestart_ = now + std::chrono::milliseconds(config_.restartEveryMs);
  }
  const bool paced = config_.baud != 0;
  uint8_t buffer[4096];
  while (!stopping_.load()) {
    now = Clock::now();
    if (restartRequested_.exchange(false)) {
      counters_->restarts++;
      Reboot(now, false);
    }
    if (paced) ReleaseRx(now);
    OnTimers(now);

    Clock::time_point deadline = now + std::chrono::milliseconds(kMaxPollMs);
    const EmulatorLinkState state = state_.load();
    if (state == EmulatorLinkState::Shy) deadline = std::min(deadline, nextSync_);
    if (state == EmulatorLinkState::Curious) deadline = std::min(deadline, nextConf_);
    if (state == EmulatorLinkState::Booting) deadline = std::min(deadline, bootEnd_);
    if (!unacked_.empty()) deadline = std::min(deadline, nextRetransmit_);
    if (config_.restartEveryMs != 0) deadline = std::min(deadline, nextRestart_);
    if (rxHead_ < rxBacklog_.size()) deadline = std::min(deadline, NextRxRelease());
    const int64_t waitNs = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count());
    const timespec timeout{static_cast<time_t>(waitNs / 1'000'000'000),
                           static_cast<long>(waitNs % 1'000'000'000)};

    // A full receive buffer stops reading: the bytes stay in the descriptor meanwhile.
    const size_t room = paced ? kRxBacklog - (rxBacklog_.size() - rxHead_) : sizeof buffer;
    pollfd fds[2] = {{room != 0 ? fd_ : -1, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (ppoll(fds, 2, &timeout, nullptr) < 0) continue;
    if (fds[1].revents & POLLIN) {
      uint8_t drain[64];
      while (read(wakePipe_[0], drain, sizeof drain) > 0) {
      }
    }
    if (room != 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = read(fd_, buffer, std::min(room, sizeof buffer));
      if (got > 0) {
        counters_->bytesRead += static_cast<uint64_t>(got);
        if (paced) {
          TakeIn(buffer, static_cast<size_t>(got), Clock::now());
        } else {
          Decode(buffer, static_cast<size_t>(got));
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Hung up (no one has the other end open) or failed: wait a little instead of
        // spinning on a descriptor that stays "readable".
        pollfd wake{wakePipe_[0], POLLIN, 0};
        poll(&wake, 1, 10);
      }
    }
  }
  SlipDecoderDiscard(&decoder_);
}

void ControllerEmulator::Decode(const uint8_t* bytes, size_t count) {
  SlipDecodeWith(&decoder_, bytes, static_cast<uint32_t>(count), &Deliver, this, &Validate);
}

// The paced line: a byte read now starts on the line once the bytes before it are through,
// and reaches the decoder 10 bit times later.
void ControllerEmulator::TakeIn(const uint8_t* bytes, size_t count, Clock::time_point now) {
  if (rxHead_ == rxBacklog_.size()) {
    rxBacklog_.clear();
    rxHead_ = 0;
    rxStart_ = std::max(rxLineFree_, now);
    rxReleased_ = 0;
  } else if (rxHead_ >= kRxBacklog) {
    // A line that never goes quiet: drop what has been decoded, keep the timing.
    rxBacklog_.erase(rxBacklog_.begin(), rxBacklog_.begin() + static_cast<std::ptrdiff_t>(rxHead_));
    rxHead_ = 0;
  }
  rxBacklog_.insert(rxBacklog_.end(), bytes, bytes + count);
}

void ControllerEmulator::ReleaseRx(Clock::time_point now) {
  if (rxHead_ == rxBacklog_.size() || now < rxStart_) return;
  // Counted from rxStart_, so no rounding error builds up over a long burst.
  const double seconds = std::chrono::duration<double>(now - rxStart_).count();
  // The tolerance keeps a wake-up at NextRxRelease() from falling a rounding error short.
  const auto through = static_cast<uint64_t>(seconds * config_.baud / 10.0 + 1e-6);
  const size_t n = static_cast<size_t>(
      std::min<uint64_t>(through - std::min(through, rxReleased_), rxBacklog_.size() - rxHead_));
  if (n == 0) return;
  const size_t from = rxHead_;
  rxHead_ += n;
  rxReleased_ += n;
  if (rxHead_ == rxBacklog_.size()) rxLineFree_ = rxStart_ + LineTime(rxReleased_);
  // Nothing that decoding leads to touches the backlog, so the bytes stay where they are.
  Decode(rxBacklog_.data() + from, n);
}

ControllerEmulator::Clock::time_point ControllerEmulator::NextRxRelease() const {
  // Wake for slices of about half a millisecond of line time, not for every byte.
  const uint64_t slice = std::max<uint64_t>(1, config_.baud / 20000);
  return rxStart_ + LineTime(rxReleased_ + std::min<uint64_t>(slice, rxBacklog_.size() - rxHead_));
}

ControllerEmulator::Clock::duration ControllerEmulator::LineTime(uint64_t bytes) const {
  return std::chrono::ceil<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) * 10.0 / config_.baud));
}

void ControllerEmulator::Reboot(Clock::time_point now, bool silentBoot) {
  ResetNumbering();
  promptedSync_ = false;
  if (silentBoot) {
    state_.store(EmulatorLinkState::Booting);
    bootEnd_ = now + std::chrono::milliseconds(config_.warmBootMs);
    return;
  }
  state_.store(EmulatorLinkState::Shy);
  SendLe(kSync);
  nextSync_ = now + std::chrono::milliseconds(config_.syncPeriodMs);
}

void ControllerEmulator::ResetNumbering() {
  txSeq_ = 0;
  rxAck_ = 0;
  unacked_.clear();
  pending_.clear();
}

void ControllerEmulator::OnTimers(Clock::time_point now) {
  const auto period = std::chrono::milliseconds(config_.syncPeriodMs);
  switch (state_.load()) {
    case EmulatorLinkState::Booting:
      if (now >= bootEnd_) Reboot(now, false);
      break;
    case EmulatorLinkState::Shy:
      if (now >= nextSync_) {
        SendLe(kSync);
        nextSync_ = now + period;
      }
      break;
    case EmulatorLinkState::Curious:
      if (now >= nextConf_) {
        SendLe(kConf);
        nextConf_ = now + period;
      }
      break;
    default:
      break;
  }
  if (!unacked_.empty() && now >= nextRetransmit_) {
    for (const OutPacket& p : unacked_) {
      // Counted before the writer thread can put it on the line, so that no peer sees a
      // frame that the stats do not count yet.
      counters_->retransmissions++;
      Transmit(true, p.seq, p.channel, p.payload.data(), p.payload.size());
    }
    nextRetransmit_ = now + std::chrono::milliseconds(config_.retransmitMs);
  }
  if (config_.restartEveryMs != 0 && now >= nextRestart_) {
    counters_->restarts++;
    Reboot(now, false);
    nextRestart_ = now + std::chrono::milliseconds(config_.restartEveryMs);
  }
}

bool ControllerEmulator::Validate(PacketBuffer* packet, uint32_t* collected) {
  // CheckRxPacket rather than ValidateRxPacket: the emulator must not print the system's
  // diagnostics nor touch its process-wide integrity flag.
  if (CheckRxPacket(packet, collected) == RX_CHECK_OK) return true;
  if (tlsBadFrames != nullptr) (*tlsBadFrames)++;
  return false;
}

void ControllerEmulator::Deliver(void* context, uint16_t /*type*/, PacketBuffer* packet) {
  auto* self = static_cast<ControllerEmulator*>(context);
  if (self->config_.dropRate > 0 && self->Random() < self->config_.dropRate) {
    self->counters_->framesDroppedRx++;
  } else {
    self->counters_->framesReceived++;
    self->OnPacket(packet);
  }
  PlatFree(packet);
}

void ControllerEmulator::OnPacket(PacketBuffer* packet) {
  if (state_.load() == EmulatorLinkState::Booting) return;
  const uint8_t* header = packet->storage;
  const uint16_t length = HeaderPayloadLength(header);
  const uint8_t* payload = header + BCSP_HEADER_SIZE;
  if (HeaderChannel(header) == CHANNEL_LE) {
    counters_->received[CHANNEL_LE]++;
    OnLinkEstablishment(payload, length);
  } else {
    OnData(header, payload, length);
  }
}

void ControllerEmulator::OnLinkEstablishment(const uint8_t* payload, uint16_t length) {
  if (length != 4) return;
  const Clock::time_point now = Clock::now();
  const auto period = std::chrono::milliseconds(config_.syncPeriodMs);
  switch (state_.load()) {
    case EmulatorLinkState::Shy:
      if (Is(payload, kSync)) {
        SendLe(kSyncResp);
        // The first SYNC heard tells us the host is there: SYNC at once rather than at the
        // next tick, so the host's answer (and our link) comes a round trip later.
        if (!promptedSync_) {
          promptedSync_ = true;
          SendLe(kSync);
          nextSync_ = now + period;
        }
      } else if (Is(payload, kConf)) {
        // The host sends CONF as soon as it hears our SYNC-RESP, usually before its own
        // SYNC-RESP reaches us; answering lets it finish its handshake without repeats.
        SendLe(kConfResp);
      } else if (Is(payload, kSyncResp)) {
        state_.store(EmulatorLinkState::Curious);
        SendLe(kConf);
        nextConf_ = now + period;
      }
      break;
    case EmulatorLinkState::Curious:
    case EmulatorLinkState::Garrulous:
      if (Is(payload, kSync)) {
        // The host (re)started its end: its numbering is back at 0, so ours goes there too.
        // It is already up as far as we are concerned; answer and confirm again.
        ResetNumbering();
        state_.store(EmulatorLinkState::Curious);
        SendLe(kSyncResp);
        SendLe(kConf);
        nextConf_ = now + period;
      } else if (Is(payload, kConf)) {
        SendLe(kConfResp);
      } else if (Is(payload, kConfResp) && state_.load() == EmulatorLinkState::Curious) {
        state_.store(EmulatorLinkState::Garrulous);
        counters_->linkUps++;
      }
      break;
    default:
      break;
  }
}

void ControllerEmulator::OnData(const uint8_t* header, const uint8_t* payload, uint16_t length) {
  const EmulatorLinkState state = state_.load();
  if (state != EmulatorLinkState::Curious && state != EmulatorLinkState::Garrulous) {
    counters_->ignoredWhileDown++;
    return;
  }
  ProcessAck(HeaderAck(header));
  const uint8_t channel = HeaderChannel(header);
  const uint8_t seq = HeaderSeq(header);
  if (channel == CHANNEL_ACK && seq == 0 && length == 0) {
    counters_->received[CHANNEL_ACK]++;
    return;
  }
  if (HeaderReliable(header)) {
    if (seq != rxAck_) {
      counters_->outOfOrder++;
      SendAck();
      return;
    }
    rxAck_ = static_cast<uint8_t>((rxAck_ + 1) & 7);
    SendAck();
  }
  counters_->received[channel]++;
  std::vector<uint8_t> bytes(payload, payload + length);
  switch (channel) {
    case CHANNEL_HCI:
      counters_->hciCommands++;
      if (length >= 2)
        counters_->lastOpcode = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
      for (std::vector<uint8_t>& event : responder_.Answer(payload, length)) {
        SendReliable(CHANNEL_HCI, std::move(event));
      }
      break;
    case CHANNEL_ACL:
      counters_->aclEchoed++;
      SendReliable(CHANNEL_ACL, std::move(bytes));
      break;
    case CHANNEL_SCO:
      counters_->scoEchoed++;
      SendUnreliable(CHANNEL_SCO, bytes);
      break;
    case CHANNEL_VENDOR:
      counters_->bccmdRequests++;
      if (IsWarmResetRequest(payload, length)) {
        // Acknowledged above; the chip now reboots and stays silent meanwhile.
        counters_->restarts++;
        Reboot(Clock::now(), true);
      } else if (auto reply = BccmdReply(payload, length, responder_.Identity())) {
        SendReliable(CHANNEL_VENDOR, std::move(*reply));
      }
      break;
    default:
      break;  // channels without a use here: accepted (and acknowledged) and ignored
  }
}

void ControllerEmulator::ProcessAck(uint8_t ack) {
  // Cumulative: the newest packet whose seq + 1 equals the ack, and every older one.
  size_t released = 0;
  for (size_t i = unacked_.size(); i > 0; --i) {
    if (((unacked_[i - 1].seq + 1) & 7) == ack) {
      released = i;
      break;
    }
  }
  if (released == 0) return;
  unacked_.erase(unacked_.begin(), unacked_.begin() + static_cast<std::ptrdiff_t>(released));
  if (!unacked_.empty()) {
    nextRetransmit_ = Clock::now() + std::chrono::milliseconds(config_.retransmitMs);
  }
  DrainPending();
}

void ControllerEmulator::SendReliable(uint8_t channel, std::vector<uint8_t> payload) {
  if (payload.size() > BCSP_MAX_PAYLOAD) return;
  if (pending_.size() >= config_.maxPending) {
    counters_->pendingOverflow++;
    return;
  }
  pending_.push_back(OutPacket{channel, 0, std::move(payload)});
  DrainPending();
}

void ControllerEmulator::DrainPending() {
  while (unacked_.size() < kWindow && !pending_.empty()) {
    OutPacket p = std::move(pending_.front());
    pending_.pop_front();
    p.seq = txSeq_;
    txSeq_ = static_cast<uint8_t>((txSeq_ + 1) & 7);
    if (unacked_.empty()) {
      nextRetransmit_ = Clock::now() + std::chrono::milliseconds(config_.retransmitMs);
    }
    unacked_.push_back(std::move(p));
    const OutPacket& sent = unacked_.back();
    counters_->reliableSent++;  // before the line has it, like the retransmissions
    Transmit(true, sent.seq, sent.channel, sent.payload.data(), sent.payload.size());
  }
}

void ControllerEmulator::SendUnreliable(uint8_t channel, const std::vector<uint8_t>& payload) {
  if (payload.size() > BCSP_MAX_PAYLOAD) return;
  Transmit(false, 0, channel, payload.data(), payload.size());
}

void ControllerEmulator::SendLe(const uint8_t* message) {
  if (message == kSync) counters_->syncsSent++;
  Transmit(false, 0, CHANNEL_LE, message, 4);
}

void ControllerEmulator::SendAck() {
  counters_->acksSent++;
  Transmit(false, 0, CHANNEL_ACK, nullptr, 0);
}

void ControllerEmulator::Transmit(bool reliable, uint8_t seq, uint8_t channel,
                                  const uint8_t* payload, size_t length) {
  const size_t size = BCSP_HEADER_SIZE + length + (config_.crc ? BCSP_CRC_SIZE : 0);
  PacketBuffer* packet = AllocPacket(static_cast<uint16_t>(size), 0);
  if (packet == nullptr) return;  // no memory: the frame is lost, as on a noisy line
  uint8_t* h = packet->storage;
  h[0] = static_cast<uint8_t>((reliable ? HEADER_RELIABLE : 0) |
                              (config_.crc ? HEADER_CRC_PRESENT : 0) | ((rxAck_ & 7) << 3) |
                              (seq & 7));
  SetHeaderChannelLength(h, channel, static_cast<uint16_t>(length));
  SetHeaderChecksum(packet);
  if (length != 0) std::memcpy(h + BCSP_HEADER_SIZE, payload, length);
  if (config_.crc) {
    const uint16_t crc = BcspCrc16(h, static_cast<uint32_t>(BCSP_HEADER_SIZE + length));
    h[BCSP_HEADER_SIZE + length] = static_cast<uint8_t>(crc & 0xFF);
    h[BCSP_HEADER_SIZE + length + 1] = static_cast<uint8_t>(crc >> 8);
  }
  PacketBuffer* frame = SlipEncode(packet);
  PlatFree(packet);
  if (frame == nullptr) return;
  std::vector<uint8_t> bytes(PacketData(frame), PacketData(frame) + frame->length);
  PlatFree(frame);
  QueueFrame(std::move(bytes));
}

void ControllerEmulator::QueueFrame(std::vector<uint8_t> frame) {
  if (config_.silent) return;
  counters_->framesSent++;
  if (config_.dropRate > 0 && Random() < config_.dropRate) {
    counters_->framesDroppedTx++;
    return;
  }
  if (config_.corruptRate > 0) {
    for (uint8_t& b : frame) {
      if (Random() < config_.corruptRate) {
        b = static_cast<uint8_t>(b ^ (1u << (random_() % 8)));
        counters_->bytesCorrupted++;
      }
    }
  }
  std::lock_guard<std::mutex> guard(writeLock_);
  writeQueue_.push_back(std::move(frame));
  writeReady_.notify_one();
}

double ControllerEmulator::Random() {
  // 53 random bits into [0, 1): the same sequence from the same seed on every platform.
  return static_cast<double>(random_() >> 11) * 0x1.0p-53;
}

// ---------------------------------------------------------------------------------------------
// Writer thread

void ControllerEmulator::WriterMain() {
  Clock::time_point lineFree = Clock::now();
  // Pacing in slices of about 5 ms of line time, so the output is smooth at any rate.
  const size_t slice = config_.baud == 0 ? SIZE_MAX : std::max<size_t>(1, config_.baud / 2000);
  std::unique_lock<std::mutex> lock(writeLock_);
  while (!stopping_.load()) {
    writeReady_.wait(lock, [this] { return stopping_.load() || !writeQueue_.empty(); });
    if (stopping_.load()) break;
    std::vector<uint8_t> frame = std::move(writeQueue_.front());
    writeQueue_.pop_front();

    size_t done = 0;
    Clock::time_point stalledSince{};
    while (done < frame.size() && !stopping_.load()) {
      if (config_.baud != 0) {
        // wait_until releases the lock, so the protocol thread can queue meanwhile.
        writeReady_.wait_until(lock, lineFree, [this] { return stopping_.load(); });
        if (stopping_.load()) break;
      }
      lock.unlock();
      const size_t chunk = std::min(slice, frame.size() - done);
      ssize_t n = write(fd_, frame.data() + done, chunk);
      const Clock::time_point now = Clock::now();
      bool dropFrame = false;
      if (n > 0) {
        done += static_cast<size_t>(n);
        counters_->bytesWritten += static_cast<uint64_t>(n);
        stalledSince = {};
        if (config_.baud != 0) {
          lineFree =
              std::max(lineFree, now) +
              std::chrono::microseconds(static_cast<uint64_t>(n) * 10'000'000ull / config_.baud);
        }
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (stalledSince == Clock::time_point{}) stalledSince = now;
        if (now - stalledSince > kWriteStall) {
          dropFrame = true;
        } else {
          pollfd out[2] = {{fd_, POLLOUT, 0}, {wakePipe_[0], POLLIN, 0}};
          poll(out, 2, 50);
        }
      } else {
        // EIO and friends: the other end is gone; lose the frame and do not spin.
        dropFrame = true;
        pollfd wake{wakePipe_[0], POLLIN, 0};
        poll(&wake, 1, 10);
      }
      lock.lock();
      if (dropFrame) break;
    }
  }
}

}  // namespace bcsp_tools

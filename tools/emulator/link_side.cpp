#include "link_side.h"

#include <algorithm>
#include <cstring>

#include "codec/packet.h"
#include "support/platform.h"

namespace bcsp_tools {

namespace {

constexpr uint8_t kSync[4] = {0xDA, 0xDC, 0xED, 0xED};
constexpr uint8_t kSyncResp[4] = {0xAC, 0xAF, 0xEF, 0xEE};
constexpr uint8_t kConf[4] = {0xAD, 0xEF, 0xAC, 0xED};
constexpr uint8_t kConfResp[4] = {0xDE, 0xAD, 0xD0, 0xD0};

constexpr size_t kWindow = 2;

bool Is(const uint8_t* payload, const uint8_t (&message)[4]) {
  return std::memcmp(payload, message, 4) == 0;
}

// The validation callback has no context; the decoding core names its counter here.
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

EmulatorStats EmulatorCounters::Snapshot() const {
  EmulatorStats s;
  s.framesSent = framesSent.load();
  s.framesReceived = framesReceived.load();
  s.reliableSent = reliableSent.load();
  s.retransmissions = retransmissions.load();
  s.acksSent = acksSent.load();
  s.badFrames = badFrames.load();
  s.outOfOrder = outOfOrder.load();
  s.ignoredWhileDown = ignoredWhileDown.load();
  s.framesDroppedTx = framesDroppedTx.load();
  s.framesDroppedRx = framesDroppedRx.load();
  s.framesDuplicatedTx = framesDuplicatedTx.load();
  s.framesDuplicatedRx = framesDuplicatedRx.load();
  s.framesDelayed = framesDelayed.load();
  s.pacedReleases = pacedReleases.load();
  s.pacedLateNs = pacedLateNs.load();
  s.pendingOverflow = pendingOverflow.load();
  s.bytesCorrupted = bytesCorrupted.load();
  s.bytesWritten = bytesWritten.load();
  s.bytesRead = bytesRead.load();
  s.syncsSent = syncsSent.load();
  s.syncsIgnored = syncsIgnored.load();
  s.ackPeriods = ackPeriods.load();
  s.hciCommands = hciCommands.load();
  s.lastOpcode = lastOpcode.load();
  s.aclEchoed = aclEchoed.load();
  s.scoEchoed = scoEchoed.load();
  s.bccmdRequests = bccmdRequests.load();
  s.restarts = restarts.load();
  s.linkUps = linkUps.load();
  for (size_t i = 0; i < s.received.size(); ++i)
    s.received[i] = received[i].load();
  return s;
}

BccmdAction DefaultBccmdAction(const uint8_t* payload, size_t count,
                               const ControllerIdentity& identity) {
  BccmdAction action;
  if (IsWarmResetRequest(payload, count)) {
    action.reboot = BccmdAction::Reboot::Warm;  // a chip reboots before it answers
  } else {
    action.reply = BccmdReply(payload, count, identity);
  }
  return action;
}

EmulatorCore::EmulatorCore(const EmulatorConfig& config, EmulatorCounters* counters,
                           FrameSink* sink, HciSide* hci, BccmdHandler* bccmd)
    : config_(config),
      counters_(counters),
      sink_(sink),
      defaultHci_(config.identity),
      hci_(hci != nullptr ? hci : &defaultHci_),
      bccmd_(bccmd) {
  hci_->Attach(this);
}

EmulatorCore::~EmulatorCore() {
  SlipDecoderDiscard(&decoder_);
}

void EmulatorCore::Start(EmuTime now) {
  now_ = now;
  if (config_.restartEveryMs != 0) nextRestart_ = now + EmuMs(config_.restartEveryMs);
  if (config_.withholdAcksEveryMs != 0 && config_.withholdAcksMs != 0) {
    nextWithhold_ = now + EmuMs(config_.withholdAcksEveryMs);
  }
  TakeBootIdentity();
  Boot(now);
}

void EmulatorCore::TakeBootIdentity() {
  if (bccmd_ != nullptr) hci_->OnBootIdentity(bccmd_->IdentityAtBoot());
}

void EmulatorCore::Boot(EmuTime now) {
  if (baudAfterBoot_ != 0) {
    sink_->OnLineRate(baudAfterBoot_);
    baudAfterBoot_ = 0;
  }
  ignoreSyncUntil_ = now + EmuMs(ignoreSyncMs_);
  state_.store(EmulatorLinkState::Shy);
  SendLe(kSync);
  nextSync_ = now + EmuMs(config_.syncPeriodMs);
}

void EmulatorCore::Restart(EmuTime now, RebootKind kind, uint32_t ignoreSyncMs) {
  now_ = now;
  counters_->restarts++;
  ResetNumbering();
  promptedSync_ = false;
  answeredSync_ = false;
  ignoreSyncMs_ = std::max(ignoreSyncMs, config_.slowRebootMs);
  hci_->OnChipRestart(kind);
  if (bccmd_ != nullptr) bccmd_->OnChipRestart(kind);
  // The store as this boot leaves it (a cold one has lost RAM keys).
  TakeBootIdentity();
  if (kind == RebootKind::Restart) {
    Boot(now);
    return;
  }
  state_.store(EmulatorLinkState::Booting);
  bootEnd_ = now + EmuMs(kind == RebootKind::Warm ? config_.warmBootMs : config_.coldBootMs);
}

void EmulatorCore::WithholdAcks(EmuTime now, EmuTime duration) {
  now_ = now;
  if (!Withholding()) {
    counters_->ackPeriods++;
    ackSent_ = rxAck_;
  }
  withholdEnd_ = std::max(withholdEnd_, now + duration);
}

void EmulatorCore::ResetNumbering() {
  heardData_ = false;
  txSeq_ = 0;
  rxAck_ = 0;
  ackSent_ = 0;
  unacked_.clear();
  pending_.clear();
}

EmuTime EmulatorCore::NextDeadline() const {
  EmuTime next = std::min(nextRestart_, nextWithhold_);
  if (withholdEnd_ > now_) next = std::min(next, withholdEnd_);
  switch (state_.load()) {
    case EmulatorLinkState::Booting:
      next = std::min(next, bootEnd_);
      break;
    case EmulatorLinkState::Shy:
      next = std::min(next, nextSync_);
      break;
    case EmulatorLinkState::Curious:
      next = std::min(next, nextConf_);
      break;
    default:
      break;
  }
  if (!unacked_.empty()) next = std::min(next, nextRetransmit_);
  return next;
}

void EmulatorCore::OnTimers(EmuTime now) {
  const bool wasWithholding = Withholding();
  now_ = now;
  const EmuTime period = EmuMs(config_.syncPeriodMs);
  switch (state_.load()) {
    case EmulatorLinkState::Booting:
      if (now >= bootEnd_) Boot(now);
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
  if (wasWithholding && !Withholding() && ackSent_ != rxAck_) {
    SendAck();  // the period is over: tell the host everything it is owed at once
  }
  if (now >= nextWithhold_) {
    WithholdAcks(now, EmuMs(config_.withholdAcksMs));
    nextWithhold_ = now + EmuMs(config_.withholdAcksEveryMs);
  }
  if (!unacked_.empty() && now >= nextRetransmit_) {
    for (const OutPacket& p : unacked_) {
      // Counted before the write, so that no peer sees a frame the stats do not count yet.
      counters_->retransmissions++;
      Transmit(true, p.seq, p.channel, p.payload.data(), p.payload.size());
    }
    nextRetransmit_ = now + EmuMs(config_.retransmitMs);
  }
  if (now >= nextRestart_) {
    Restart(now, RebootKind::Restart);
    nextRestart_ = now + EmuMs(config_.restartEveryMs);
  }
}

void EmulatorCore::TakeIn(const uint8_t* bytes, size_t count, EmuTime now) {
  now_ = now;
  tlsBadFrames = &counters_->badFrames;
  SlipDecodeWith(&decoder_, bytes, static_cast<uint32_t>(count), &Deliver, this, &Validate);
  tlsBadFrames = nullptr;
}

bool EmulatorCore::Validate(PacketBuffer* packet, uint32_t* collected) {
  // CheckRxPacket rather than ValidateRxPacket: the emulator must not print the system's
  // diagnostics nor touch its process-wide integrity flag.
  if (CheckRxPacket(packet, collected) == RX_CHECK_OK) return true;
  if (tlsBadFrames != nullptr) (*tlsBadFrames)++;
  return false;
}

void EmulatorCore::Deliver(void* context, uint16_t /*type*/, PacketBuffer* packet) {
  auto* self = static_cast<EmulatorCore*>(context);
  self->counters_->framesReceived++;
  self->OnPacket(packet);
  PlatFree(packet);
}

void EmulatorCore::OnPacket(PacketBuffer* packet) {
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

void EmulatorCore::OnLinkEstablishment(const uint8_t* payload, uint16_t length) {
  if (length != 4) return;
  if (Is(payload, kSync) && now_ < ignoreSyncUntil_) {
    counters_->syncsIgnored++;  // still booting slowly: the host must wait for us
    return;
  }
  const EmuTime period = EmuMs(config_.syncPeriodMs);
  switch (state_.load()) {
    case EmulatorLinkState::Shy:
      if (Is(payload, kSync)) {
        // Data taken since our last SYNC-RESP means the host had heard it: this SYNC says
        // the host has restarted, so the numbering starts again.
        if (heardData_) ResetNumbering();
        SendLe(kSyncResp);
        answeredSync_ = true;
        // The first SYNC heard tells us the host is there: SYNC at once rather than at the
        // next tick, so the host's answer (and our link) comes a round trip later.
        if (!promptedSync_) {
          promptedSync_ = true;
          SendLe(kSync);
          nextSync_ = now_ + period;
        }
      } else if (Is(payload, kConf) && config_.confWhileShy) {
        SendLe(kConfResp);
      } else if (Is(payload, kSyncResp)) {
        state_.store(EmulatorLinkState::Curious);
        SendLe(kConf);
        nextConf_ = now_ + period;
        DrainPending();
      }
      break;
    case EmulatorLinkState::Curious:
    case EmulatorLinkState::Garrulous:
      if (Is(payload, kSync) && state_.load() == EmulatorLinkState::Curious && !heardData_) {
        // Before CONF-RESP, and with nothing heard from the host but handshake, a SYNC is
        // the host repeating itself: it has not heard our SYNC-RESP yet (a slow line), and
        // its numbering is ours; resetting here would strand what is in flight.
        SendLe(kSyncResp);
      } else if (Is(payload, kSync)) {
        // In Garrulous, or once the host's data or acks have come (so it had heard our
        // SYNC-RESP): the host has restarted its end and numbers from 0 again. Back to Shy,
        // as a BCSP peer resets its link: answer, SYNC of our own, and nothing of ours until
        // the host's SYNC-RESP (a host that never hears a SYNC from us could not tell our
        // later restart from a repeat).
        ResetNumbering();
        answeredSync_ = true;
        promptedSync_ = true;
        state_.store(EmulatorLinkState::Shy);
        SendLe(kSyncResp);
        SendLe(kSync);
        nextSync_ = now_ + period;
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

bool EmulatorCore::DataAccepted() const {
  const EmulatorLinkState state = state_.load();
  if (state == EmulatorLinkState::Curious || state == EmulatorLinkState::Garrulous) return true;
  return state == EmulatorLinkState::Shy && answeredSync_ && !config_.strictLinkUp;
}

void EmulatorCore::OnData(const uint8_t* header, const uint8_t* payload, uint16_t length) {
  if (!DataAccepted()) {
    counters_->ignoredWhileDown++;
    return;
  }
  heardData_ = true;
  if (state_.load() == EmulatorLinkState::Shy) {
    // Data from a host whose SYNC we answered: it heard our SYNC-RESP and is up, so its own
    // SYNC-RESP (lost, or still on the way) is not needed. No more SYNC from us: one after
    // the data would tell the host we restarted.
    state_.store(EmulatorLinkState::Curious);
    SendLe(kConf);
    nextConf_ = now_ + EmuMs(config_.syncPeriodMs);
    DrainPending();  // what the chip queued while it was shy goes now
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
    SendAck();  // at once, before any answer: the host's window reopens a frame earlier
  }
  counters_->received[channel]++;
  switch (channel) {
    case CHANNEL_HCI:
      counters_->hciCommands++;
      if (length >= 2)
        counters_->lastOpcode = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
      hci_->OnCommand(payload, length);
      break;
    case CHANNEL_ACL:
      counters_->aclEchoed++;
      hci_->OnAcl(payload, length);
      break;
    case CHANNEL_SCO:
      counters_->scoEchoed++;
      hci_->OnSco(payload, length);
      break;
    case CHANNEL_VENDOR:
      counters_->bccmdRequests++;
      OnBccmd(payload, length);
      break;
    default:
      break;  // channels without a use here: accepted (and acknowledged) and ignored
  }
}

void EmulatorCore::OnBccmd(const uint8_t* payload, uint16_t length) {
  BccmdAction action;
  if (bccmd_ == nullptr || !bccmd_->OnRequest(payload, length, &action)) {
    action = DefaultBccmdAction(payload, length, config_.identity);
  }
  if (action.reply) SendReliable(CHANNEL_VENDOR, std::move(*action.reply));
  if (action.reboot == BccmdAction::Reboot::None) return;
  // Acknowledged above; the chip now reboots and stays silent meanwhile.
  Restart(now_, action.reboot == BccmdAction::Reboot::Warm ? RebootKind::Warm : RebootKind::Cold);
  baudAfterBoot_ = action.baudAfterReboot;
}

void EmulatorCore::ProcessAck(uint8_t ack) {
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
  if (!unacked_.empty()) nextRetransmit_ = now_ + EmuMs(config_.retransmitMs);
  DrainPending();
}

bool EmulatorCore::SendEvent(std::vector<uint8_t> event) {
  return SendReliable(CHANNEL_HCI, std::move(event));
}

bool EmulatorCore::SendAcl(std::vector<uint8_t> acl) {
  return SendReliable(CHANNEL_ACL, std::move(acl));
}

bool EmulatorCore::SendSco(std::vector<uint8_t> sco) {
  if (sco.size() > BCSP_MAX_PAYLOAD) return false;
  Transmit(false, 0, CHANNEL_SCO, sco.data(), sco.size());
  return true;
}

bool EmulatorCore::SendReliable(uint8_t channel, std::vector<uint8_t> payload) {
  if (payload.size() > BCSP_MAX_PAYLOAD) return false;
  if (pending_.size() >= config_.maxPending) {
    counters_->pendingOverflow++;
    return false;
  }
  pending_.push_back(OutPacket{channel, 0, std::move(payload)});
  DrainPending();
  return true;
}

void EmulatorCore::DrainPending() {
  // Nothing goes out while we may still send SYNC: a SYNC after our data tells the host we
  // restarted. It waits in the queue until Curious.
  const EmulatorLinkState state = state_.load();
  if (state != EmulatorLinkState::Curious && state != EmulatorLinkState::Garrulous) return;
  while (unacked_.size() < kWindow && !pending_.empty()) {
    OutPacket p = std::move(pending_.front());
    pending_.pop_front();
    p.seq = txSeq_;
    txSeq_ = static_cast<uint8_t>((txSeq_ + 1) & 7);
    if (unacked_.empty()) nextRetransmit_ = now_ + EmuMs(config_.retransmitMs);
    unacked_.push_back(std::move(p));
    const OutPacket& sent = unacked_.back();
    counters_->reliableSent++;  // before the line has it, like the retransmissions
    Transmit(true, sent.seq, sent.channel, sent.payload.data(), sent.payload.size());
  }
}

void EmulatorCore::SendLe(const uint8_t* message) {
  if (message == kSync) counters_->syncsSent++;
  Transmit(false, 0, CHANNEL_LE, message, 4);
}

void EmulatorCore::SendAck() {
  if (Withholding()) return;
  counters_->acksSent++;
  Transmit(false, 0, CHANNEL_ACK, nullptr, 0);
}

void EmulatorCore::Transmit(bool reliable, uint8_t seq, uint8_t channel, const uint8_t* payload,
                            size_t length) {
  if (!Withholding()) ackSent_ = rxAck_;
  const size_t size = BCSP_HEADER_SIZE + length + (config_.crc ? BCSP_CRC_SIZE : 0);
  PacketBuffer* packet = AllocPacket(static_cast<uint16_t>(size), 0);
  if (packet == nullptr) return;  // no memory: the frame is lost, as on a noisy line
  uint8_t* h = packet->storage;
  h[0] = static_cast<uint8_t>((reliable ? HEADER_RELIABLE : 0) |
                              (config_.crc ? HEADER_CRC_PRESENT : 0) | ((ackSent_ & 7) << 3) |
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
  counters_->framesSent++;
  sink_->OnFrame(std::move(bytes), now_);
}

}  // namespace bcsp_tools

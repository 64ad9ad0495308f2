#include "fault_line.h"

#include <algorithm>

#include "codec/slip.h"

namespace bcsp_tools {

namespace {
// Received bytes without a delimiter are let through past this, so a line of noise cannot
// grow the buffer (the decoder copes with over-long frames). Above the largest escaped frame.
constexpr size_t kMaxPartial = 16384;
}  // namespace

FaultLine::FaultLine(const EmulatorConfig& config, EmulatorCounters* counters, LineSink* sink,
                     HciSide* hci, BccmdHandler* bccmd)
    : config_(config),
      counters_(counters),
      sink_(sink),
      core_(std::make_unique<EmulatorCore>(config, counters, static_cast<FrameSink*>(this), hci,
                                           bccmd)),
      random_(config.seed),
      baud_(config.baud) {}

void FaultLine::Start(EmuTime now) {
  toChip_.lineFree = toHost_.lineFree = now;
  core_->Start(now);
}

EmuTime FaultLine::LineTime(uint64_t bytes) const {
  if (baud_ == 0) return EmuTime{0};
  return EmuTime{static_cast<int64_t>(bytes * 10'000'000'000ull / baud_)};
}

bool FaultLine::Chance(double rate) {
  if (rate <= 0) return false;
  // 53 random bits into [0, 1): the same sequence from the same seed on every platform.
  return static_cast<double>(random_() >> 11) * 0x1.0p-53 < rate;
}

void FaultLine::FlipOneBit(std::vector<uint8_t>* frame, bool headerOnly) {
  if (frame->empty()) return;
  if (!headerOnly) {
    uint8_t& b = (*frame)[random_() % frame->size()];
    b = static_cast<uint8_t>(b ^ (1u << (random_() % 8)));
    counters_->bytesCorrupted++;
    return;
  }
  const auto special = [](uint8_t b) {
    return b == SLIP_END || b == SLIP_ESC || b == SLIP_ESC_END || b == SLIP_ESC_ESC;
  };
  // The first four bytes after the opening delimiter all belong to the header, escaped or not.
  const size_t first = (*frame)[0] == SLIP_END ? 1 : 0;
  const size_t start = static_cast<size_t>(random_() % 4);
  for (size_t k = 0; k < 4 && first + 4 <= frame->size(); ++k) {
    uint8_t& b = (*frame)[first + (start + k) % 4];
    if (special(b)) continue;
    const unsigned bit = static_cast<unsigned>(random_() % 8);
    for (unsigned j = 0; j < 8; ++j) {
      const uint8_t flipped = static_cast<uint8_t>(b ^ (1u << ((bit + j) % 8)));
      if (special(flipped)) continue;
      b = flipped;
      counters_->bytesCorrupted++;
      return;
    }
  }
}

void FaultLine::DropNext(Way way) {
  (way == Way::ToChip ? toChip_ : toHost_).once.drop++;
}
void FaultLine::DuplicateNext(Way way) {
  (way == Way::ToChip ? toChip_ : toHost_).once.duplicate++;
}
void FaultLine::CorruptNext(Way way, bool headerOnly) {
  (way == Way::ToChip ? toChip_ : toHost_).once.corrupt.push_back(headerOnly);
}

void FaultLine::Flush(Way way) {
  Direction& d = way == Way::ToChip ? toChip_ : toHost_;
  for (const Timed& t : d.queue) {
    if (t.bytes.size() > 1)
      (way == Way::ToChip ? counters_->framesDroppedRx : counters_->framesDroppedTx)++;
  }
  d.queue.clear();
  if (way == Way::ToChip) {
    rxHeld_ = 0;
    partial_.clear();
  }
}

void FaultLine::ClearFaults() {
  toChip_.once = OneShots{};
  toHost_.once = OneShots{};
  cutUntil_ = EmuTime{};
}
void FaultLine::DelayNext(Way way, uint32_t ms) {
  (way == Way::ToChip ? toChip_ : toHost_).once.delays.push_back(ms);
}

void FaultLine::TakeIn(const uint8_t* bytes, size_t count, EmuTime now) {
  if (count == 0) return;
  // The fast path: nothing to cut, time or damage.
  if (baud_ == 0 && partial_.empty() && toChip_.queue.empty() && !toChip_.once.Any() &&
      now >= cutUntil_ && config_.dropRate <= 0 && config_.duplicateRate <= 0 &&
      config_.delayRate <= 0) {
    core_->TakeIn(bytes, count, now);
    return;
  }
  // On the line the chunk starts once the bytes before it are through.
  const EmuTime start = std::max(toChip_.lineFree, now);
  size_t from = 0;
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != SLIP_END && partial_.size() + (i + 1 - from) < kMaxPartial) continue;
    partial_.insert(partial_.end(), bytes + from, bytes + i + 1);
    from = i + 1;
    std::vector<uint8_t> frame;
    frame.swap(partial_);
    const EmuTime end = start + LineTime(i + 1);
    const EmuTime frameStart = end - LineTime(frame.size());
    Schedule(Way::ToChip, std::move(frame), frameStart, end, now);
  }
  partial_.insert(partial_.end(), bytes + from, bytes + count);
  toChip_.lineFree = std::max(toChip_.lineFree, start + LineTime(count));
  ReleaseToChip(now);
}

void FaultLine::OnFrame(std::vector<uint8_t> frame, EmuTime now) {
  if (config_.silent) return;
  const EmuTime start = std::max(toHost_.lineFree, now);
  const EmuTime end = start + LineTime(frame.size());
  Schedule(Way::ToHost, std::move(frame), start, end, now);
  // Never towards the chip from here: the core is inside one of its calls.
  ReleaseToHost(now);
}

void FaultLine::OnLineRate(uint32_t baud) {
  baud_ = baud;
  sink_->OnLineRate(baud);
}

void FaultLine::Schedule(Way way, std::vector<uint8_t> frame, EmuTime start, EmuTime end,
                         EmuTime now) {
  Direction& d = way == Way::ToChip ? toChip_ : toHost_;
  const bool toChip = way == Way::ToChip;
  // A lone delimiter is no frame: it passes untouched.
  const bool isFrame = frame.size() > 1;
  if (isFrame) {
    if (now < cutUntil_) {
      (toChip ? counters_->framesDroppedRx : counters_->framesDroppedTx)++;
      return;
    }
    if (d.once.drop > 0 || Chance(config_.dropRate)) {
      if (d.once.drop > 0) d.once.drop--;
      (toChip ? counters_->framesDroppedRx : counters_->framesDroppedTx)++;
      return;
    }
    if (!d.once.corrupt.empty()) {
      FlipOneBit(&frame, d.once.corrupt.front());
      d.once.corrupt.pop_front();
    }
    if (!toChip && config_.corruptRate > 0) {
      for (uint8_t& b : frame) {
        if (Chance(config_.corruptRate)) {
          b = static_cast<uint8_t>(b ^ (1u << (random_() % 8)));
          counters_->bytesCorrupted++;
        }
      }
    }
    uint32_t stallMs = 0;
    if (!d.once.delays.empty()) {
      stallMs = d.once.delays.front();
      d.once.delays.pop_front();
    } else if (Chance(config_.delayRate)) {
      stallMs = config_.delayMs;
    }
    if (stallMs != 0) {
      counters_->framesDelayed++;
      const EmuTime shift = std::max(start, now + EmuMs(stallMs)) - start;
      start += shift;
      end += shift;
    }
    bool twice = false;
    if (d.once.duplicate > 0 || Chance(config_.duplicateRate)) {
      if (d.once.duplicate > 0) d.once.duplicate--;
      (toChip ? counters_->framesDuplicatedRx : counters_->framesDuplicatedTx)++;
      twice = true;
    }
    if (twice) {
      // The copy follows the frame at once; it is a frame of its own to the decoder, which
      // is in Idle after the closing delimiter.
      std::vector<uint8_t> copy = frame;
      if (copy.front() == SLIP_END) copy.erase(copy.begin());
      const EmuTime copyEnd = end + LineTime(copy.size());
      EmuTime at = std::max(end, d.queue.empty() ? end : d.queue.back().at);
      d.queue.push_back(Timed{std::move(frame), at});
      if (toChip) rxHeld_ += d.queue.back().bytes.size();
      end = copyEnd;
      frame = std::move(copy);
    }
  }
  // Never before what is ahead of it on the line.
  if (!d.queue.empty()) end = std::max(end, d.queue.back().at);
  if (!toChip) d.lineFree = std::max(d.lineFree, end);
  if (toChip) {
    rxHeld_ += frame.size();
    d.lineFree = std::max(d.lineFree, end);
  }
  d.queue.push_back(Timed{std::move(frame), end});
}

void FaultLine::ReleaseToChip(EmuTime now) {
  while (!toChip_.queue.empty() && toChip_.queue.front().at <= now) {
    Timed t = std::move(toChip_.queue.front());
    toChip_.queue.pop_front();
    rxHeld_ -= t.bytes.size();
    CountLateness(t.at, now);
    core_->TakeIn(t.bytes.data(), t.bytes.size(), now);
  }
}

void FaultLine::ReleaseToHost(EmuTime now) {
  while (!toHost_.queue.empty() && toHost_.queue.front().at <= now) {
    Timed t = std::move(toHost_.queue.front());
    toHost_.queue.pop_front();
    CountLateness(t.at, now);
    sink_->Write(t.bytes.data(), t.bytes.size(), now);
  }
}

void FaultLine::CountLateness(EmuTime due, EmuTime now) {
  if (baud_ == 0) return;
  counters_->pacedReleases++;
  counters_->pacedLateNs += static_cast<uint64_t>((now - due).count());
}

void FaultLine::OnTimers(EmuTime now) {
  // Towards the chip first: what the chip takes in may make it write.
  ReleaseToChip(now);
  if (core_->NextDeadline() <= now) core_->OnTimers(now);
  ReleaseToHost(now);
}

EmuTime FaultLine::NextDeadline() const {
  EmuTime next = core_->NextDeadline();
  if (!toChip_.queue.empty()) next = std::min(next, toChip_.queue.front().at);
  if (!toHost_.queue.empty()) next = std::min(next, toHost_.queue.front().at);
  return next;
}

}  // namespace bcsp_tools

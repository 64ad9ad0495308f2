// Shared set-up of the link tests: a sim port, a scripted peer feeding the decoder directly
// (no Rx thread), a capturing host callback and a leak check at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "codec/packet.h"
#include "fixtures/sim/sim_peer.h"
#include "host/routing.h"
#include "link/link_internal.h"
#include "platform/sim/sim.h"
#include "port/port.h"
#include "support/linked_list.h"

namespace linktest {

using testkit::Frame;
using testkit::LeMsg;

// One host packet that reached AddRcvData, with what had happened on the line and on the
// message channel by then.
struct Delivered {
  uint64_t time;
  std::vector<uint8_t> bytes;
  size_t framesWritten;  // frames the peer had seen from the system
  size_t messages;       // broadcasts made before it
  bool linkDown;         // linkDown as the callback saw it
};

inline std::mutex deliveredMutex;
inline std::vector<Delivered> delivered;
inline testkit::WirePeer* deliveredPeer = nullptr;

inline int32_t CaptureRcvData(uintptr_t, PacketBuffer* packet) {
  Delivered d{sim::Now(),
              std::vector<uint8_t>(PacketData(packet), PacketData(packet) + packet->length),
              deliveredPeer ? deliveredPeer->FrameCount() : 0, sim::Messages().size(),
              linkLayer.linkDown.load() != 0};
  PlatFree(packet);
  std::lock_guard<std::mutex> lock(deliveredMutex);
  delivered.push_back(std::move(d));
  return 0;
}

inline std::vector<Delivered> Deliveries() {
  std::lock_guard<std::mutex> lock(deliveredMutex);
  return delivered;
}

// An outgoing packet as the host routing builds it: allocation n + 6 with offset 3 (n being
// the host packet's length, payload + 1), cleared, header at storage index 3.
inline PacketBuffer* MakeOutgoing(uint8_t channel, const std::vector<uint8_t>& payload,
                                  bool reliable = true) {
  const uint16_t n = static_cast<uint16_t>(payload.size() + 1);
  PacketBuffer* p = AllocPacket(static_cast<uint16_t>(n + 6), 3);
  PlatFillBytes(p->storage, 0, n + 6);
  p->length = static_cast<uint16_t>(n + 3);
  SetHeaderChannelLength(p->storage + 3, channel, static_cast<uint16_t>(payload.size()));
  if (reliable) SetHeaderFlags(p->storage + 3, 1, 0, 0);
  if (!payload.empty()) PlatCopyBytes(p->storage + 7, payload.data(), payload.size());
  return p;
}

inline void PostReliable(const std::vector<uint8_t>& payload, uint8_t channel = CHANNEL_HCI) {
  PostFsmEvent(EV_SEND_RELIABLE, MakeOutgoing(channel, payload));
}

// The unescaped bytes of a frame: header (checksum included) and payload.
inline std::vector<uint8_t> Packet(uint8_t byte0, uint8_t channel,
                                   const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p{byte0, static_cast<uint8_t>(channel | (payload.size() & 0x0F) << 4),
                         static_cast<uint8_t>(payload.size() >> 4), 0};
  p[3] = HeaderChecksumOf(p.data());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::OpenSimPortForLinkTests();
    sim_ = std::make_unique<testkit::SimPeer>(testkit::SimPeer::Mode::Decoder);
    deliveredPeer = &sim_->peer();
    AddRcvData.store(CaptureRcvData);
    blocksAtStart_ = sim::LiveBlocks();
    handlesAtStart_ = sim::LiveHandles();
    InitLinkLayer();
    t0_ = sim::Now();
  }

  void TearDown() override {
    ShutdownLinkLayer();
    sim::RunUntilIdle();
    // Every packet, frame, event and timer went back, and every lock and event was closed.
    EXPECT_EQ(sim::LiveBlocks(), blocksAtStart_);
    EXPECT_EQ(sim::LiveHandles(), handlesAtStart_);
    deliveredPeer = nullptr;
    sim_.reset();
  }

  testkit::WirePeer& peer() { return sim_->peer(); }
  // Virtual milliseconds since the link engine started.
  uint64_t Elapsed() const { return sim::Now() - t0_; }
  uint64_t At(const Frame& f) const { return f.time - t0_; }

  // SYNC-RESP and CONF-RESP from the peer, the link in LE_GARRULOUS, frames so far forgotten.
  void BringLinkUp() {
    peer().SetAuto({true, true, false});
    ASSERT_TRUE(WaitForLink());
    sim::RunUntilIdle();
    ASSERT_EQ(linkLayer.leState, LE_GARRULOUS);
    peer().SetAuto({});
    peer().ClearFrames();
    sim::ClearWrites();
  }

  std::vector<Frame> AckFrames() const {
    return sim_->peer().FramesMatching([](const Frame& f) { return f.IsAckOnly(); });
  }
  std::vector<Frame> LeFrames(LeMsg m) const {
    return sim_->peer().FramesMatching([m](const Frame& f) { return f.IsLe(m); });
  }

  uint64_t t0_ = 0;
  size_t blocksAtStart_ = 0;
  size_t handlesAtStart_ = 0;
  std::unique_ptr<testkit::SimPeer> sim_;
};

}  // namespace linktest

// The link engine: queue order, start and stop, posting without an engine or without memory.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "link/link_fixture.h"

namespace linktest {
namespace {

using EngineTest = LinkTest;

TEST_F(EngineTest, ReceivedPacketOvertakesLowQueueBacklog) {
  BringLinkUp();
  std::atomic<bool> once{false};
  peer().SetFrameHook([&](const Frame& f) {
    if (f.channel == CHANNEL_HCI && !once.exchange(true)) {
      PostReliable({0x02});                          // low queue, behind nothing
      peer().Send(CHANNEL_HCI, {0x0E}, true, 0, 0);  // high queue
    }
  });
  PostReliable({0x01});
  sim::RunUntilIdle();
  peer().SetFrameHook(nullptr);

  std::vector<std::vector<uint8_t>> order;
  for (const Frame& f : peer().Frames())
    order.push_back(f.IsAckOnly() ? std::vector<uint8_t>{} : f.payload);
  EXPECT_EQ(order, (std::vector<std::vector<uint8_t>>{{0x01}, {}, {0x02}}));
}

TEST_F(EngineTest, PacketPostedBeforeShutdownIsWrittenBeforeThreadEnds) {
  BringLinkUp();
  PostReliable({0x03, 0x0C, 0x00});
  ShutdownLinkLayer();
  const std::vector<Frame> data = peer().DataFrames();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload, (std::vector<uint8_t>{0x03, 0x0C, 0x00}));
}

TEST_F(EngineTest, ShutdownReleasesEverythingAndEndsThread) {
  const size_t threadsBefore = sim::LiveThreads();
  BringLinkUp();
  for (uint8_t i = 0; i < 4; ++i)
    PostReliable({i});  // two outstanding, two pending
  sim::RunUntilIdle();
  ShutdownLinkLayer();
  sim::RunUntilIdle();
  EXPECT_EQ(sim::LiveBlocks(), blocksAtStart_);
  EXPECT_EQ(sim::LiveThreads(), threadsBefore - 1);
  EXPECT_EQ(sim::LiveHandles(), handlesAtStart_);  // queue locks, events, timerLock closed
  EXPECT_EQ(linkLayer.linkDown.load(), 1);
  EXPECT_EQ(linkLayer.lowQueue, nullptr);
  EXPECT_EQ(linkLayer.highQueue, nullptr);
}

TEST_F(EngineTest, PostAfterShutdownReleasesPacket) {
  ShutdownLinkLayer();
  const size_t blocks = sim::LiveBlocks();
  PostReliable({0x01});
  PostFsmEvent(EV_RX_PACKET, AllocPacket(8, 0));
  PostFsmEvent(EV_RESTART, nullptr);
  EXPECT_EQ(sim::LiveBlocks(), blocks);
  EXPECT_EQ(sim::WriteCalls(), 0);
}

// Other threads keep posting while the engine stops: received packets (the Rx thread's
// posts) race the destruction of the queues, and expiries that make the FSM thread restart
// "$WAckT" race the destruction of the timers. Every packet ends up handled or released
// (the leak check in TearDown), and ASan and TSan see no use after free and no race.
TEST_F(EngineTest, PostsRacingShutdownAreHandledOrReleased) {
  constexpr int kPostsPerThread = 2000;
  std::atomic<int> posted{0};
  auto poster = [&posted] {
    for (int i = 0; i < kPostsPerThread; ++i) {
      PostFsmEvent(EV_RX_PACKET, AllocPacket(4, 0));
      PostFsmEvent(EV_ACK_TIMEOUT, nullptr);
      posted.fetch_add(1);
    }
  };
  std::thread first(poster);
  std::thread second(poster);
  while (posted.load() < 100)
    std::this_thread::yield();
  ShutdownLinkLayer();
  first.join();
  second.join();
  EXPECT_EQ(posted.load(), 2 * kPostsPerThread);
  EXPECT_EQ(linkLayer.lowQueue, nullptr);
  EXPECT_EQ(linkLayer.ackTimer, nullptr);
}

TEST_F(EngineTest, PostWithoutMemoryForEventReleasesPacket) {
  BringLinkUp();
  PacketBuffer* packet = MakeOutgoing(CHANNEL_HCI, {0x01});
  // Without spare records the post must allocate one.
  ListDropSpares(linkLayer.lowQueue, false);
  const size_t blocks = sim::LiveBlocks();
  const std::thread::id self = std::this_thread::get_id();
  sim::SetAllocFailure([self](size_t size) {
    return size == NodeSizeFor(EVENT_LINK_OFFSET, sizeof(void*)) &&
           std::this_thread::get_id() == self;
  });
  PostFsmEvent(EV_SEND_RELIABLE, packet);
  sim::SetAllocFailure(nullptr);
  EXPECT_EQ(sim::LiveBlocks(), blocks - 1);
  sim::RunFor(1000);
  EXPECT_TRUE(peer().DataFrames().empty());
}

// A link engine without its thread would take sends that nobody handles: the start fails
// at once, releasing what it built, and a wait for the link does not wait.
TEST_F(EngineTest, WithoutFsmThreadStartFailsAndReleasesWhatItBuilt) {
  ShutdownLinkLayer();
  sim::RunUntilIdle();
  const size_t blocks = sim::LiveBlocks();
  const size_t handles = sim::LiveHandles();
  sim::SetThreadCreateFailure(true);
  EXPECT_FALSE(InitLinkLayer());
  sim::SetThreadCreateFailure(false);
  EXPECT_EQ(sim::LiveBlocks(), blocks);
  EXPECT_EQ(sim::LiveHandles(), handles);
  EXPECT_EQ(linkLayer.lowQueue, nullptr);
  EXPECT_EQ(linkLayer.unackedList, nullptr);
  const uint64_t start = sim::Now();
  EXPECT_FALSE(WaitForLink());
  EXPECT_EQ(sim::Now() - start, 0u);
  EXPECT_FALSE(PostHostSend(EV_SEND_RELIABLE, MakeOutgoing(CHANNEL_HCI, {0x01})));
  ShutdownLinkLayer();  // a second shutdown finds nothing to do
  EXPECT_EQ(sim::WriteCalls(), 0);
  EXPECT_EQ(sim::LiveBlocks(), blocks);
}

TEST_F(EngineTest, EngineStartsAgainAfterShutdown) {
  BringLinkUp();
  ShutdownLinkLayer();
  InitLinkLayer();
  EXPECT_EQ(linkLayer.leState, LE_IDLE);
  EXPECT_EQ(linkLayer.linkDown.load(), 1);
  BringLinkUp();
  PostReliable({0x07});
  sim::RunUntilIdle();
  ASSERT_EQ(peer().DataFrames().size(), 1u);
  EXPECT_EQ(peer().DataFrames()[0].seq, 0);
}

TEST_F(EngineTest, SecondWaiterReturnsAtOnce) {
  PlatThread waiter = PlatThreadCreate([]() -> uint32_t {
    WaitForLink();
    return 0;
  });
  ASSERT_NE(waiter, nullptr);
  sim::RunUntilIdle();  // the first waiter is registered and blocked
  const uint64_t start = sim::Now();
  EXPECT_FALSE(WaitForLink());
  EXPECT_EQ(sim::Now(), start);
  sim::RunFor(10000);  // let the first waiter finish
  PlatThreadClose(waiter);
}

TEST_F(EngineTest, RetransmissionLimitFlushKeepsQueuedQuit) {
  BringLinkUp();
  // On the twentieth retransmission, queue the expiry that hits the limit and an EV_QUIT
  // behind it. The flush must keep EV_QUIT: the thread then ends before the reset runs.
  int writes = 0;
  peer().SetFrameHook([&](const Frame& f) {
    if (f.channel == CHANNEL_HCI && ++writes == 21) {
      PostFsmEvent(EV_ACK_TIMEOUT, nullptr);
      PostFsmEvent(EV_QUIT, AllocPacket(4, 0));  // handed over like any post's packet
    }
  });
  const size_t threads = sim::LiveThreads();
  PostReliable({0x01});
  sim::RunFor(10000);
  sim::RunUntilIdle();
  peer().SetFrameHook(nullptr);
  EXPECT_EQ(writes, 21);
  EXPECT_EQ(sim::LiveThreads(), threads - 1);  // EV_QUIT was handled
  EXPECT_TRUE(sim::Messages().empty());        // EV_RESTART queued behind it never ran
  EXPECT_TRUE(Deliveries().empty());
}

}  // namespace
}  // namespace linktest

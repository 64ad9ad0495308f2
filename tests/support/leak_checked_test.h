// A test on the sim backend that ends with as many live blocks and handles as it began with,
// and with every injected fault cleared. Fixtures that tear down more call this TearDown last.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "platform/sim/sim.h"

class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = sim::LiveBlocks();
    handles_ = sim::LiveHandles();
  }
  void TearDown() override {
    sim::SetAllocFailure(nullptr);
    sim::SetHandleCreateFailure(false);
    sim::SetTimerArmFailure(false);
    EXPECT_EQ(sim::LiveBlocks(), blocks_) << "blocks leaked";
    EXPECT_EQ(sim::LiveHandles(), handles_) << "handles leaked";
  }

  size_t blocks_ = 0;
  size_t handles_ = 0;
};

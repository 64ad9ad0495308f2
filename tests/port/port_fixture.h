// Shared set-up of the port tests: a sim device, an optional cooperating controller on the
// line, and helpers for opening by name and reading the captured output.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bcsp/bcsp.h"
#include "fixtures/sim/sim_peer.h"
#include "platform/sim/sim.h"
#include "port/port.h"
#include "port/settings.h"

namespace porttest {

inline const std::wstring kPriorityKey = BCSP_PRIORITY_KEY;
inline const std::wstring kTimeoutKey = BCSP_TIMEOUT_KEY;

// OpenCommPort may shorten the name in place, so it gets a writable copy.
inline uintptr_t Open(const std::string& name = "COM1") {
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  return OpenCommPort(buffer.data());
}

inline size_t CountLines(const std::string& text) {
  size_t count = 0;
  for (const std::string& line : sim::DebugTexts())
    count += line == text ? 1 : 0;
  return count;
}

// A device "COM1" with nothing attached: the controller stays silent.
class SilentPortTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::AddDevice(L"COM1"); }
};

// A device "COM1" with a controller that brings the link up through the Rx thread.
class PortTest : public SilentPortTest {
 protected:
  void SetUp() override {
    SilentPortTest::SetUp();
    peer_ = std::make_unique<testkit::SimPeer>(testkit::SimPeer::Mode::Line);
    peer_->peer().Cooperate();
  }
  void TearDown() override {
    CloseCommPort(0);
    peer_.reset();
  }
  testkit::WirePeer& peer() { return peer_->peer(); }

 private:
  std::unique_ptr<testkit::SimPeer> peer_;
};

}  // namespace porttest

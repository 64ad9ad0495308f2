// Calls that wait for the FSM thread (open, close, warm reset), made from inside a callback on
// that thread: refused with their documented result and a diagnostic, without a hang; the
// port goes on, and a close and a new open from the host's own thread work afterwards.
#include <atomic>
#include <functional>
#include <ostream>
#include <string>

#include "host_fixture.h"
#include "link/link_layer.h"

namespace hosttest {
namespace {

enum class Callback { AddRcvData, LinkLostEvent, HostRcv, RcvScoDataInd };
enum class Call { CloseCommPort, TlClose, OpenCommPort, TlOpen, WarmReset, DeleteBcspTL };

struct CallbackCase {
  Callback callback;
  Call call;
  int32_t refused;      // the call's result when refused
  const char* refusal;  // the name in the diagnostic; nullptr when refused before that
};

const char* Name(Callback c) {
  switch (c) {
    case Callback::AddRcvData:
      return "AddRcvData";
    case Callback::LinkLostEvent:
      return "LinkLostEvent";
    case Callback::HostRcv:
      return "HostRcv";
    default:
      return "RcvScoDataInd";
  }
}

const char* Name(Call c) {
  switch (c) {
    case Call::CloseCommPort:
      return "CloseCommPort";
    case Call::TlClose:
      return "TlClose";
    case Call::OpenCommPort:
      return "OpenCommPort";
    case Call::TlOpen:
      return "TlOpen";
    case Call::WarmReset:
      return "WarmReset";
    default:
      return "DeleteBcspTL";
  }
}

void PrintTo(const CallbackCase& c, std::ostream* os) {
  *os << Name(c.callback) << "_" << Name(c.call);
}

// What the callback under test does, once; then it only records.
struct Probe {
  std::function<int32_t()> call;
  std::atomic<bool> armed{false};
  std::atomic<bool> returned{false};
  std::atomic<int32_t> result{-1};
  std::atomic<int> calls{0};

  void Fire() {
    calls.fetch_add(1);
    if (!armed.exchange(false)) return;
    result.store(call());
    returned.store(true);
  }
};
Probe probe;

bool IsLinkLost(const uint8_t* bytes, size_t length) {
  return length >= 3 && bytes[0] == 0x04 && bytes[1] == 0xFF && bytes[2] == 0x0F;
}

int32_t OnPacket(uintptr_t, PacketBuffer* packet) {
  const bool lost = IsLinkLost(packet->storage + packet->offset, packet->length);
  PlatFree(packet);
  if (!lost) probe.Fire();
  return 0;
}

int32_t OnLinkLost(uintptr_t, PacketBuffer* packet) {
  const bool lost = IsLinkLost(packet->storage + packet->offset, packet->length);
  PlatFree(packet);
  if (lost) probe.Fire();
  return 0;
}

int32_t OnHostRcv(uintptr_t, const uint8_t*, uint32_t) {
  probe.Fire();
  return 0;
}

int32_t OnSco(uintptr_t, int32_t, uint8_t*, uint8_t*) {
  probe.Fire();
  return 0;
}

int32_t Drop(uintptr_t, PacketBuffer* packet) {
  PlatFree(packet);
  return 0;
}

// A type-12 packet whose payload bytes 6 and 7 ask the controller for a warm reset.
const Bytes kWarmReset = {0x0C, 0, 0, 0, 0, 0, 0, 0x02, 0x40};

class CallbackCallsTest : public LinkedPortTest,
                          public ::testing::WithParamInterface<CallbackCase> {
 protected:
  void SetUp() override {
    LinkedPortTest::SetUp();
    const CommSettings settings{57600, 8, 0, 0, 0};
    tl_ = NewBcspTL("COM1", &settings, nullptr);
    ASSERT_NE(tl_, nullptr);
  }
  void TearDown() override {
    LinkedPortTest::TearDown();
    DeleteBcspTL(tl_);
  }

  // Opens in the style the callback needs, with that callback installed.
  void OpenWithCallback(Callback callback) {
    RegisterRcvScoDataInd(callback == Callback::RcvScoDataInd ? OnSco : nullptr);
    if (callback == Callback::HostRcv) {
      const TlHostFns fns{OnHostRcv};
      ASSERT_EQ(tl_->TlOpen(tl_, &fns, 7), 0);
      handle_ = portState.portHandle.load();
      sim::RunFor(1000);
      peer()->ClearFrames();
      return;
    }
    RegisterAddRcvData(callback == Callback::LinkLostEvent ? OnLinkLost
                       : callback == Callback::AddRcvData  ? OnPacket
                                                           : Drop);
    OpenLinked();
  }

  // Makes the controller give the callback a reason to run.
  void Provoke(Callback callback) {
    switch (callback) {
      case Callback::LinkLostEvent:
        peer()->SendLe(testkit::LeMsg::Sync);  // a controller that restarted
        break;
      case Callback::RcvScoDataInd:
        peer()->Send(7, {0x01, 0x00, 0x02, 0xA0, 0xA1}, false, 0, peer()->ExpectedSeq());
        break;
      default:
        peer()->SendReliableNext(5, {0x0E, 0x04, 0x01, 0x01, 0x10, 0x00});
        break;
    }
  }

  std::function<int32_t()> CallFor(Call call) {
    switch (call) {
      case Call::CloseCommPort:
        return [] { return CloseCommPort(0); };
      case Call::TlClose:
        return [this] { return tl_->TlClose(tl_); };
      case Call::OpenCommPort:
        return [] { return static_cast<int32_t>(OpenPort("COM1")); };
      case Call::TlOpen:
        return [this] {
          const TlHostFns fns{OnHostRcv};
          return tl_->TlOpen(tl_, &fns, 9);
        };
      case Call::WarmReset:
        return [] { return Send(kWarmReset); };
      default:
        // Only releases a record: allowed, nothing to refuse.
        return [] {
          const CommSettings settings{57600, 8, 0, 0, 0};
          DeleteBcspTL(NewBcspTL("COM1", &settings, nullptr));
          return 0;
        };
    }
  }

  BcspTL* tl_ = nullptr;
};

TEST_P(CallbackCallsTest, RefusedWithoutHangAndThePortGoesOn) {
  const CallbackCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(OpenWithCallback(c.callback));
  const AddRcvDataFn installed = AddRcvData.load();
  probe.call = CallFor(c.call);
  probe.armed.store(true);
  sim::ClearDebugLines();

  Provoke(c.callback);
  sim::RunFor(1000);
  ASSERT_TRUE(probe.returned.load()) << "the callback did not come back";
  EXPECT_EQ(probe.result.load(), c.refused);
  const std::vector<std::string> lines = sim::DebugTexts();
  if (c.refusal != nullptr) {
    const std::string diagnostic = std::string("[QEL BCSP]ERROR : ") + c.refusal +
                                   " refused: called from a transport callback.\r\n";
    EXPECT_NE(std::find(lines.begin(), lines.end(), diagnostic), lines.end());
  }

  // Nothing changed: the port runs on, with the same callback, and delivers again.
  EXPECT_EQ(portState.portRunning.load(), 1);
  EXPECT_EQ(portState.portHandle.load(), handle_);
  EXPECT_EQ(AddRcvData.load(), installed);
  if (c.callback != Callback::LinkLostEvent) {
    const int before = probe.calls.load();
    Provoke(c.callback);
    sim::RunFor(1000);
    EXPECT_GT(probe.calls.load(), before);
  }

  // The host's own thread closes and opens again.
  EXPECT_EQ(CloseCommPort(0), 1);
  EXPECT_EQ(portState.portRunning.load(), 0);
  RegisterAddRcvData(Drop);
  EXPECT_NE(OpenPort("COM1"), 0u);
  EXPECT_EQ(CloseCommPort(0), 1);
}

std::vector<CallbackCase> AllCases() {
  std::vector<CallbackCase> cases;
  for (Callback callback : {Callback::AddRcvData, Callback::LinkLostEvent, Callback::HostRcv,
                            Callback::RcvScoDataInd}) {
    cases.push_back({callback, Call::CloseCommPort, 0, "CloseCommPort"});
    cases.push_back({callback, Call::TlClose, 0, "CloseCommPort"});
    cases.push_back({callback, Call::OpenCommPort, 0, "OpenCommPort"});
    cases.push_back({callback, Call::TlOpen, 1, "TlOpen"});
    // While the link is lost the request itself cannot be sent: 0 before any restart.
    cases.push_back({callback, Call::WarmReset, 0,
                     callback == Callback::LinkLostEvent ? nullptr : "Warm reset"});
    cases.push_back({callback, Call::DeleteBcspTL, 0, nullptr});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Host, CallbackCallsTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<CallbackCase>& info) {
                           return std::string(Name(info.param.callback)) + "_" +
                                  Name(info.param.call);
                         });

}  // namespace
}  // namespace hosttest

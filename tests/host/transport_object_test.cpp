// The object style: NewBcspTL, the record's operations, the receive adapter, DeleteBcspTL;
// and the exports that only register or forward.
#include <cstring>

#include "host_fixture.h"
#include "link/link_layer.h"

namespace hosttest {
namespace {

// Reference record for the whole object style: the pending copy is compared with it byte by byte,
// and the line's baud rate after TlOpen must equal its 115200.
const CommSettings kSettings{115200, 8, 0, 0, 0};

// One call of the host function given to TlOpen. The bytes are copied during the call, so a test
// can check them after the packet is gone; the thread tells an answer given inside TlSend from a
// delivery made elsewhere.
struct HostRcvCall {
  uintptr_t context;
  Bytes bytes;
  uint32_t length;
  std::thread::id thread;
};
// The reset answer arrives on the sending thread and received events can arrive on another one, so
// both the recorder and the reader take this lock.
std::mutex hostRcvMutex;
std::vector<HostRcvCall> hostRcvCalls;

int32_t RecordHostRcv(uintptr_t context, const uint8_t* bytes, uint32_t length) {
  std::lock_guard<std::mutex> lock(hostRcvMutex);
  hostRcvCalls.push_back(
      {context, Bytes(bytes, bytes + length), length, std::this_thread::get_id()});
  return 0x55;
}
// Returns a copy made under the lock, so a test can walk through the calls while more are being
// recorded.
std::vector<HostRcvCall> HostRcvCalls() {
  std::lock_guard<std::mutex> lock(hostRcvMutex);
  return hostRcvCalls;
}

TEST(NewBcspTL, FillsRecordAndLeavesSettingsPending) {
  BcspTL* out = nullptr;
  BcspTL* tl = NewBcspTL("COM10", &kSettings, &out);
  ASSERT_NE(tl, nullptr);
  EXPECT_EQ(out, tl);
  EXPECT_EQ(tl->TlReturnZero1, &TlReturnZero1);
  EXPECT_EQ(tl->TlOpen, &TlOpen);
  EXPECT_EQ(tl->TlClose, &TlClose);
  EXPECT_EQ(tl->TlSend, &TlSend);
  EXPECT_EQ(tl->TlReturnZero2, &TlReturnZero2);
  EXPECT_EQ(tl->TlReturnFirst, &TlReturnFirst);
  // Six bytes are the five characters and the terminating zero, so this also checks that the
  // stored name is terminated.
  EXPECT_EQ(std::memcmp(tl->portName, "COM10", 6), 0);
  ASSERT_NE(portState.pendingSettings, nullptr);
  // A different address with equal bytes: NewBcspTL must keep its own copy, not the caller's
  // pointer.
  EXPECT_NE(portState.pendingSettings, &kSettings);
  EXPECT_EQ(std::memcmp(portState.pendingSettings, &kSettings, sizeof kSettings), 0);
  // Creating the record opens no port and starts no thread; both wait for TlOpen.
  EXPECT_EQ(portState.portHandle.load(), PLAT_SERIAL_NONE);
  EXPECT_EQ(sim::LiveThreads(), 0u);
  DeleteBcspTL(tl);
}

struct RefusalCase {
  const char* name;
  const char* portName;
  bool settings;
  // Choosing the failing allocation by its size hits either the record or the settings copy,
  // whatever order NewBcspTL makes them in.
  size_t failSize;  // allocations of this size fail (0: none)
  bool accepted;
};

// The name limit lies between the first two rows: /dev/ttyS10 has 11 characters and is accepted,
// /dev/ttyUSB0 has 12 and is refused rather than cut short.
const RefusalCase kRefusalCases[] = {
    {"ElevenCharacterNameFits", "/dev/ttyS10", true, 0, true},
    {"TwelveCharacterNameRefused", "/dev/ttyUSB0", true, 0, false},
    {"LongLinuxPathRefused", "/dev/serial/by-id/usb-QEL_BT-if00", true, 0, false},
    {"NoNameRefused", nullptr, true, 0, false},
    {"NoSettingsRefused", "COM1", false, 0, false},
    {"NoMemoryForRecord", "COM1", true, sizeof(BcspTL), false},
    {"NoMemoryForSettingsCopy", "COM1", true, sizeof(CommSettings), false},
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class NewBcspTLRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(NewBcspTLRefusal, StoresAndReturnsNoneAndKeepsPendingSettings) {
  const RefusalCase& c = GetParam();
  const CommSettings earlier{9600, 7, 1, 0, 0};
  CommSettings* pending = SetDefaultCommSettings(&earlier);
  ASSERT_NE(pending, nullptr);
  // Counted after the earlier settings are stored, so they are part of the baseline. An equal
  // count at the end shows that a refused call released whatever it had allocated before failing.
  const size_t blocks = sim::LiveBlocks();
  if (c.failSize != 0) {
    const size_t size = c.failSize;
    sim::SetAllocFailure([size](size_t requested) { return requested == size; });
  }

  // Starts as a non-null dummy, so the comparison below proves that a refusal really writes null
  // through the out pointer instead of leaving it alone.
  BcspTL* out = reinterpret_cast<BcspTL*>(uintptr_t{0x1});
  BcspTL* tl = NewBcspTL(c.portName, c.settings ? &kSettings : nullptr, &out);
  sim::SetAllocFailure(nullptr);

  EXPECT_EQ(out, tl);
  // An accepted record puts its own settings in place as pending, so the checks on the earlier
  // ones below apply to refusals only.
  if (c.accepted) {
    ASSERT_NE(tl, nullptr);
    EXPECT_STREQ(tl->portName, c.portName);
    DeleteBcspTL(tl);
    return;
  }
  EXPECT_EQ(tl, nullptr);
  // The same pointer with the same contents: a refused call neither replaces nor overwrites the
  // settings that were already waiting.
  EXPECT_EQ(portState.pendingSettings, pending);
  EXPECT_EQ(std::memcmp(portState.pendingSettings, &earlier, sizeof earlier), 0);
  EXPECT_EQ(sim::LiveBlocks(), blocks);
}

INSTANTIATE_TEST_SUITE_P(Host, NewBcspTLRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(TransportOperations, TrivialOperationsAndExports) {
  // The out pointer is optional; with null the record comes back only as the return value.
  BcspTL* tl = NewBcspTL("COM1", &kSettings, nullptr);
  ASSERT_NE(tl, nullptr);
  EXPECT_EQ(tl->TlReturnZero1(tl), 0);
  EXPECT_EQ(tl->TlReturnZero2(nullptr), 0);
  EXPECT_EQ(tl->TlReturnFirst(uintptr_t{0xC0FFEE}, 7), uintptr_t{0xC0FFEE});
  EXPECT_EQ(ChangeFirst(uintptr_t{0x1234}), uintptr_t{0x1234});
  EXPECT_EQ(RegisterHandleRcvData(~uintptr_t{0}), ~uintptr_t{0});
  EXPECT_EQ(RegisterAddRcvData(RecordPacket), &RecordPacket);
  EXPECT_EQ(AddRcvData.load(), &RecordPacket);
  // Registering null is how a callback is removed; the call returns what was passed in, not the
  // previous callback.
  EXPECT_EQ(RegisterAddRcvData(nullptr), nullptr);
  EXPECT_EQ(AddRcvData.load(), nullptr);
  EXPECT_EQ(RegisterRcvScoDataInd(RecordSco), &RecordSco);
  EXPECT_EQ(RcvScoDataInd.load(), &RecordSco);
  DeleteBcspTL(tl);
}

// TlOpen has to check both arguments before it stores anything: after the two failures the earlier
// callback is still registered, and the host function and context are still unset.
TEST(TransportOperations, TlOpenWithoutRecordOrFunctionsChangesNothing) {
  RegisterAddRcvData(RecordPacket);
  const TlHostFns fns{RecordHostRcv};
  BcspTL* tl = NewBcspTL("COM1", &kSettings, nullptr);
  ASSERT_NE(tl, nullptr);
  EXPECT_EQ(TlOpen(nullptr, &fns, 7), 1);
  EXPECT_EQ(TlOpen(tl, nullptr, 7), 1);
  EXPECT_EQ(AddRcvData.load(), &RecordPacket);
  EXPECT_EQ(HostRcv.load(), nullptr);
  EXPECT_EQ(hostContext.load(), 0u);
  EXPECT_FALSE(sim::DeviceOpen());
  DeleteBcspTL(tl);
}

// TlOpen installs the adapter and the host function before it tries the port and does not take
// them back on failure, so a failed open still replaces an earlier AddRcvData callback.
TEST(TransportOperations, TlOpenFailsWhenPortDoesNotOpenButKeepsAdapter) {
  const TlHostFns fns{RecordHostRcv};
  BcspTL* tl = NewBcspTL("COM9", &kSettings, nullptr);  // no such device
  ASSERT_NE(tl, nullptr);
  EXPECT_EQ(tl->TlOpen(tl, &fns, 7), 1);
  EXPECT_EQ(AddRcvData.load(), &TlRcvAdapter);
  EXPECT_EQ(HostRcv.load(), &RecordHostRcv);
  DeleteBcspTL(tl);
}

TEST(TransportOperations, AdapterWithoutHostRcvReleasesPacket) {
  const size_t blocks = sim::LiveBlocks();
  // release() passes ownership to the adapter. With no host function to call, the adapter must
  // free the packet itself, which the block count confirms.
  PacketBuffer* packet = MakeHostPacket({0x04, 0x0E}).release();
  EXPECT_EQ(TlRcvAdapter(1, packet), 0);
  EXPECT_EQ(sim::LiveBlocks(), blocks);
}

// Sets up a device, a cooperating peer and a record, but leaves the port closed; each test calls
// OpenLinked when it wants the link.
class ObjectStyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::AddDevice(L"COM10");
    peer_ = std::make_unique<testkit::SimPeer>(testkit::SimPeer::Mode::Line);
    (*peer_)->Cooperate();
    tl_ = NewBcspTL("COM10", &kSettings, nullptr);
    ASSERT_NE(tl_, nullptr);
  }
  void TearDown() override {
    sim::SetAllocFailure(nullptr);
    // A test that deleted its record sets tl_ to null. CloseCommPort then still closes the port
    // such a test left open, and the peer goes last so that it outlives the port.
    if (tl_ != nullptr) tl_->TlClose(tl_);
    CloseCommPort(0);
    DeleteBcspTL(tl_);
    peer_.reset();
  }
  void OpenLinked() {
    const TlHostFns fns{RecordHostRcv};
    ASSERT_EQ(tl_->TlOpen(tl_, &fns, 0xC0DE), 0);
    // A second of virtual time lets the link come up; clearing the frames afterwards leaves only
    // the traffic the test itself causes.
    sim::RunFor(1000);
    (*peer_)->ClearFrames();
  }
  testkit::WirePeer& peer() { return peer_->peer(); }
  int32_t TlSendBytes(const Bytes& bytes) {
    return tl_->TlSend(tl_, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  BcspTL* tl_ = nullptr;
  std::unique_ptr<testkit::SimPeer> peer_;
};

TEST_F(ObjectStyleTest, OpensWithSettingsAndAnswersResetThroughHostRcv) {
  OpenLinked();
  EXPECT_EQ(AddRcvData.load(), &TlRcvAdapter);
  EXPECT_EQ(sim::LineState().baudRate, kSettings.baudRate);

  EXPECT_EQ(TlSendBytes({0x01, 0x03, 0x0C, 0x00}), 4);
  // Read before virtual time moves, so the answer must have come from inside TlSend. The later 100
  // ms only show that nothing went to the controller.
  const std::vector<HostRcvCall> calls = HostRcvCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].context, 0xC0DEu);
  EXPECT_EQ(calls[0].bytes, (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(calls[0].length, 7u);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  sim::RunFor(100);
  EXPECT_TRUE(peer().DataFrames().empty());
}

TEST_F(ObjectStyleTest, ReceivedEventReachesHostRcvUntilAnotherCallbackIsRegistered) {
  OpenLinked();
  peer().SendReliableNext(5, {0x0E, 0x04, 0x01, 0x01, 0x10, 0x00});
  sim::RunFor(100);
  std::vector<HostRcvCall> calls = HostRcvCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].context, 0xC0DEu);
  EXPECT_EQ(calls[0].bytes, (Bytes{0x04, 0x0E, 0x04, 0x01, 0x01, 0x10, 0x00}));
  EXPECT_EQ(calls[0].length, 7u);

  // This replaces the adapter in AddRcvData, so the next event bypasses the host function: its
  // count stays at 1. The second event differs in one byte (02 for 01), which shows which one
  // arrived where.
  RegisterAddRcvData(RecordPacket);
  peer().SendReliableNext(5, {0x0E, 0x04, 0x01, 0x02, 0x10, 0x00});
  sim::RunFor(100);
  EXPECT_EQ(HostRcvCalls().size(), 1u);
  const std::vector<Delivery> got = recorder.Packets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, (Bytes{0x04, 0x0E, 0x04, 0x01, 0x02, 0x10, 0x00}));
}

TEST_F(ObjectStyleTest, TlSendCopiesHostBytesAndRefusesWhatItCannotCarry) {
  OpenLinked();
  const Bytes acl = {0x02, 0x01, 0x00, 0x01, 0x00, 0x42};
  EXPECT_EQ(TlSendBytes(acl), 6);
  EXPECT_EQ(tl_->TlSend(tl_, nullptr, 4), 0);
  EXPECT_EQ(tl_->TlSend(tl_, acl.data(), 0), 0);
  // 65536 is one more than 16 bits can hold; a length cut to 16 bits would become 0.
  const Bytes huge(65536, 0x02);
  EXPECT_EQ(TlSendBytes(huge), 0);
  FailThisThreadsAllocations(1);
  EXPECT_EQ(TlSendBytes(acl), 0);
  sim::SetAllocFailure(nullptr);
  sim::RunFor(100);

  const std::vector<testkit::Frame> data = peer().DataFrames();
  // Five sends, one frame: the null pointer, the zero length, the oversized packet and the failed
  // allocation posted nothing. The payload lacks the type byte, which only selected channel 6.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].channel, 6);
  EXPECT_EQ(data[0].payload, Bytes(acl.begin() + 1, acl.end()));
}

TEST_F(ObjectStyleTest, TlSendWhileLinkDownReturnsZero) {
  OpenLinked();
  // Closing ends the link but not the record, so TlSend may still be called on it and reports 0.
  EXPECT_EQ(tl_->TlClose(tl_), 1);
  EXPECT_FALSE(sim::DeviceOpen());
  EXPECT_EQ(TlSendBytes({0x01, 0x01, 0x10, 0x00}), 0);
}

TEST_F(ObjectStyleTest, DeleteLeavesPortOpenAndLinkRunning) {
  OpenLinked();
  DeleteBcspTL(tl_);
  tl_ = nullptr;
  EXPECT_TRUE(sim::DeviceOpen());
  EXPECT_EQ(linkLayer.linkDown.load(), 0);
  // Send goes to the port without a record, so the port and link state evidently do not live in
  // the deleted object.
  EXPECT_EQ(Send({0x02, 0x01, 0x00, 0x01, 0x00, 0x42}), 6);
  sim::RunFor(100);
  EXPECT_EQ(peer().DataFrames().size(), 1u);
  peer().SendReliableNext(5, {0x0E, 0x04, 0x01, 0x01, 0x10, 0x00});
  sim::RunFor(100);
  EXPECT_EQ(HostRcvCalls().size(), 1u);  // the adapter outlives the record
}

// One transport per process: a second record's TlOpen while the first holds the port is refused
// and changes nothing; once the holder lets go (close, or delete) the second may open.
struct SecondOpenCase {
  const char* name;
  void (*release)(BcspTL* first);  // what the holder does before the second open; none: nothing
  int32_t secondResult;
};
void PrintTo(const SecondOpenCase& c, std::ostream* os) {
  *os << c.name;
}
class SecondRecordTest : public ObjectStyleTest,
                         public ::testing::WithParamInterface<SecondOpenCase> {};

TEST_P(SecondRecordTest, OpenIsRefusedWhileAnotherRecordHoldsThePort) {
  const SecondOpenCase& c = GetParam();
  OpenLinked();
  const uintptr_t handle = portState.portHandle.load();
  // Each release function deletes the first record, so the pointer must be dropped here or
  // TearDown would use it again.
  if (c.release != nullptr) {
    c.release(tl_);
    tl_ = nullptr;
  }
  BcspTL* second = NewBcspTL("COM10", &kSettings, nullptr);
  ASSERT_NE(second, nullptr);
  // Drops the lines logged by the first open and the release, so the exact comparison below covers
  // only the second open and the second after it.
  sim::ClearDebugLines();
  const TlHostFns fns{RecordHostRcv};
  EXPECT_EQ(second->TlOpen(second, &fns, 0xBEEF), c.secondResult);
  sim::RunFor(1000);

  const std::vector<std::string> lines = sim::DebugTexts();
  const bool refused = c.secondResult != 0;
  EXPECT_EQ(lines, refused ? std::vector<std::string>{"[QEL BCSP]ERROR : TlOpen refused: another "
                                                      "transport object holds the port.\r\n"}
                           : std::vector<std::string>{});
  if (refused) {
    EXPECT_EQ(portState.portHandle.load(), handle);  // never closed
  }
  // Whoever holds the port now gets the answers, with its own context.
  peer().SendReliableNext(5, {0x0E, 0x04, 0x01, 0x01, 0x10, 0x00});
  sim::RunFor(100);
  const std::vector<HostRcvCall> calls = HostRcvCalls();
  ASSERT_FALSE(calls.empty());
  // Only the newest call counts. A refused open must leave the first context 0xC0DE in place; a
  // successful one switches to 0xBEEF.
  EXPECT_EQ(calls.back().context, refused ? 0xC0DEu : 0xBEEFu);
  if (refused) {
    EXPECT_EQ(TlSendBytes({0x02, 0x01, 0x00, 0x01, 0x00, 0x42}), 6);
  }
  second->TlClose(second);
  DeleteBcspTL(second);
}

// The lambdas capture nothing, which lets them convert to the plain function pointer in
// SecondOpenCase. The last case never closes the port: deleting the holder alone is enough for the
// second open to succeed.
INSTANTIATE_TEST_SUITE_P(Host, SecondRecordTest,
                         ::testing::Values(SecondOpenCase{"WhileHeld", nullptr, 1},
                                           SecondOpenCase{"AfterTheHolderClosed",
                                                          [](BcspTL* first) {
                                                            first->TlClose(first);
                                                            DeleteBcspTL(first);
                                                          },
                                                          0},
                                           SecondOpenCase{
                                               "AfterTheHolderWasDeleted",
                                               [](BcspTL* first) { DeleteBcspTL(first); }, 0}),
                         [](const ::testing::TestParamInfo<SecondOpenCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace hosttest

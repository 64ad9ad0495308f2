/*
 * Builds and checks the packets that the end-to-end tests exchange, and manages the link of a
 * single test. The emulator has to be started before OpenLink, because the open succeeds only if a
 * controller answers on the pty. Transact then sends a command through SendHostPacket and picks
 * the answer out of what HostEnd has recorded. HostEnd is shared by the whole process, so TearDown
 * also removes its callbacks and clears its records.
 */
#include "e2e_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace e2e {

Bytes HciCommand(uint16_t opcode, const Bytes& params) {
  Bytes p(4 + params.size());
  p[0] = 1;
  p[1] = static_cast<uint8_t>(opcode & 0xFF);
  p[2] = static_cast<uint8_t>(opcode >> 8);
  // The length field is one byte, so at most 255 parameter bytes can be described.
  p[3] = static_cast<uint8_t>(params.size());
  std::copy(params.begin(), params.end(), p.begin() + 4);
  return p;
}

namespace {
// The product alone repeats every 256 bytes; the XOR with the high part of the index tells those
// blocks apart. For id 1, index 4 gives 0x3B and index 260 gives 0x3A.
uint8_t PatternByte(uint32_t id, size_t index) {
  return static_cast<uint8_t>((id * 31u + index * 7u) ^ (index >> 8));
}
}  // namespace

Bytes AclPacket(uint32_t id, uint16_t size) {
  // Handle 0x001, packet boundary "first automatically flushable" (0x2000).
  Bytes p{2, 0x01, 0x20, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8)};
  for (size_t i = 0; i < size; ++i) {
    p.push_back(i < 4 ? static_cast<uint8_t>(id >> (8 * i)) : PatternByte(id, i));
  }
  return p;
}

std::optional<uint32_t> AclId(const Bytes& p) {
  // Nine bytes are the five of the header plus the four of the id, so packets made with a size
  // below 4 are rejected.
  if (p.size() < 9 || p[0] != 2) return std::nullopt;
  const size_t size = static_cast<size_t>(p[3] | (p[4] << 8));
  if (p.size() != 5 + size) return std::nullopt;
  const uint32_t id = static_cast<uint32_t>(p[5] | (p[6] << 8) | (p[7] << 16) |
                                            (static_cast<uint32_t>(p[8]) << 24));
  for (size_t i = 4; i < size; ++i) {
    if (p[5 + i] != PatternByte(id, i)) return std::nullopt;
  }
  return id;
}

int32_t SendHostPacket(const Bytes& hostPacket) {
  auto* packet = static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + hostPacket.size()));
  // Zero is also what a refused send returns, so callers handle both in the same way.
  if (packet == nullptr) return 0;
  packet->length = static_cast<uint16_t>(hostPacket.size());
  packet->offset = 0;
  if (!hostPacket.empty()) std::memcpy(packet->storage, hostPacket.data(), hostPacket.size());
  const int32_t result = SendDataToInt(packet);
  std::free(packet);
  return result;
}

bool AnswersOpcode(const HostPacket& p, uint16_t opcode) {
  const Bytes& b = p.bytes;
  const uint8_t low = static_cast<uint8_t>(opcode & 0xFF);
  const uint8_t high = static_cast<uint8_t>(opcode >> 8);
  // The opcode sits one byte later in Command Status, where a status byte comes before the command
  // count.
  if (b.size() >= 6 && b[0] == 4 && b[1] == 0x0E) return b[4] == low && b[5] == high;
  if (b.size() >= 7 && b[0] == 4 && b[1] == 0x0F) return b[5] == low && b[6] == high;
  return false;
}

void E2eTest::SetUp() {
  // A registry of this process's own; the library writes its defaults there at the open.
  registryPath_ = ::testing::TempDir() + "bcsp_e2e_" + std::to_string(getpid()) + ".reg";
  setenv("BCSP_REGISTRY", registryPath_.c_str(), 1);
  std::string error;
  ASSERT_TRUE(bcsp_tools::OpenPtyPair(&pty_, &error)) << error;
}

void E2eTest::TearDown() {
  // Closing comes first, while the emulator can still read the reset sent at close. The emulator
  // is then stopped before the pty it uses is closed. This also runs when SetUp failed or no
  // emulator was started, hence the null check.
  CloseCommPort(0);
  host().Uninstall();
  if (emulator_) emulator_->Stop();
  bcsp_tools::ClosePtyPair(&pty_);
  host().Clear();
  std::remove(registryPath_.c_str());
  std::remove((registryPath_ + ".lock").c_str());
}

void E2eTest::StartEmulator(const bcsp_tools::EmulatorConfig& config) {
  emulator_ = std::make_unique<bcsp_tools::ControllerEmulator>(config);
  ASSERT_TRUE(emulator_->Start(pty_.master));
}

void E2eTest::OpenLink() {
  host().Install();
  // OpenCommPort takes a writable string, so it gets a copy of the path.
  std::string name = pty_.slavePath;
  handle_ = OpenCommPort(name.data());
  ASSERT_NE(handle_, 0u) << "OpenCommPort(" << pty_.slavePath << ") failed";
}

std::optional<HostPacket> E2eTest::Transact(uint16_t opcode, const Bytes& params,
                                            milliseconds timeout) {
  const Bytes command = HciCommand(opcode, params);
  if (SendHostPacket(command) != static_cast<int32_t>(command.size())) return std::nullopt;
  return host().TakePacket([opcode](const HostPacket& p) { return AnswersOpcode(p, opcode); },
                           timeout);
}

}  // namespace e2e

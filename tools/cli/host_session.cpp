/*
 * Turns the transport's callbacks into calls that block until something arrives. The static
 * callbacks store packets and notices, or add to the SCO totals, under lock_ and wake changed_, on
 * which the Wait methods sleep. Install has to run before traffic starts, since whatever arrives
 * earlier doesn't reach these queues. Calls into the transport that may call back, Open and Send,
 * are made without lock_, and Stop sets a flag that nothing here clears.
 */
#include "host_session.h"

#include <cstdlib>
#include <cstring>

#include "bcsp/bcsp.h"
#include "wait_match.h"

namespace bcsp_tools {

HostSession& HostSession::Get() {
  // OnData and OnSco get no context pointer, so they find the session through this single
  // instance.
  static HostSession session;
  return session;
}

void HostSession::Install() {
  // Held across the check and the registrations, so two threads calling at once still register
  // once.
  std::lock_guard<std::mutex> guard(lock_);
  if (installed_) return;
  RegisterAddRcvData(&HostSession::OnData);
  RegisterRcvScoDataInd(&HostSession::OnSco);
  BcspAddNoticeListener(&HostSession::OnNotice, this);
  installed_ = true;
}

bool HostSession::StartCapture(const std::string& path, std::string* error) {
  return capture_.Open(path, error);
}

bool HostSession::StopCapture() {
  return capture_.Close();
}

uintptr_t HostSession::Open(const std::string& port) {
  std::vector<char> name(port.begin(), port.end());
  // The range copied from the string has no terminator, and the C interface needs one.
  name.push_back('\0');
  // Called before lock_ is taken, so callbacks arriving during the open aren't blocked by it.
  const uintptr_t handle = OpenCommPort(name.data());
  std::lock_guard<std::mutex> guard(lock_);
  linkUp_ = handle != 0;
  return handle;
}

void HostSession::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  changed_.notify_all();
}

bool HostSession::Stopped() {
  std::lock_guard<std::mutex> guard(lock_);
  return stopped_;
}

bool HostSession::LinkUp() {
  std::lock_guard<std::mutex> guard(lock_);
  return linkUp_;
}

void HostSession::Close() {
  CloseCommPort(0);
}

int32_t HostSession::Send(const std::vector<uint8_t>& hostPacket) {
  // The packet's length field is 16 bits wide, so more than 65535 bytes can't be described.
  if (hostPacket.empty() || hostPacket.size() > UINT16_MAX) return 0;
  // The host builds its own PacketBuffer; the transport copies what it sends.
  auto* packet = static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + hostPacket.size()));
  if (packet == nullptr) return 0;
  packet->length = static_cast<uint16_t>(hostPacket.size());
  packet->offset = 0;
  std::memcpy(packet->storage, hostPacket.data(), hostPacket.size());
  // Captured first: a locally answered HCI_Reset reaches OnData inside SendDataToInt, and a
  // controller's answer may be delivered before SendDataToInt returns, so the record goes
  // ahead of the answers. A packet refused because the link is down is recorded all the same
  // (the capture holds what the host handed over; the program reports the refusal).
  Capture(false, hostPacket.data(), hostPacket.size());
  // lock_ must not be held here: OnData can run inside this call on the same thread and locks it,
  // and a std::mutex locked twice by one thread deadlocks.
  int32_t result = SendDataToInt(packet);
  // The buffer stays ours whatever the result, unlike in OnData, where the receiver frees it.
  std::free(packet);
  return result;
}

void HostSession::Capture(bool received, const uint8_t* bytes, size_t count) {
  if (capture_.IsOpen()) capture_.Write(received, bytes, count, UnixMicrosNow());
}

int32_t HostSession::OnData(uintptr_t /*portHandle*/, PacketBuffer* packet) {
  HostSession& self = Get();
  if (packet == nullptr) return 0;
  ReceivedPacket r{SteadyClock::now(),
                   std::vector<uint8_t>(packet->storage + packet->offset,
                                        packet->storage + packet->offset + packet->length)};
  // The callback owns the packet it is given; the bytes were copied out above, so it can go now.
  std::free(packet);
  // Recorded before it is queued, so the capture has the packet before a waiting thread can answer
  // it, and before r is moved from.
  self.Capture(true, r.bytes.data(), r.bytes.size());
  std::lock_guard<std::mutex> guard(self.lock_);
  self.packets_.push_back(std::move(r));
  self.changed_.notify_all();
  return 0;
}

int32_t HostSession::OnSco(uintptr_t /*portHandle*/, int32_t count, uint8_t* data,
                           uint8_t* /*base*/) {
  HostSession& self = Get();
  // A count of 0 passes: the header is still captured and the packet counted.
  if (count < 0 || data == nullptr) return 0;
  // The type byte and the 3-byte SCO header sit right in front of the data.
  self.Capture(true, data - 4, static_cast<size_t>(count) + 4);
  std::lock_guard<std::mutex> guard(self.lock_);
  self.scoPackets_++;
  self.scoBytes_ += static_cast<uint64_t>(count);
  self.changed_.notify_all();
  return 0;
}

void HostSession::OnNotice(void* context, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
  auto* self = static_cast<HostSession*>(context);
  std::lock_guard<std::mutex> guard(self->lock_);
  // The link state changes under the same lock that queues the notice, so whoever takes the notice
  // also sees the new state. Other lParam values leave it alone but are queued too.
  if (lParam == BCSP_LINK_NOTICE_LPARAM_LOST) self->linkUp_ = false;
  if (lParam == BCSP_LINK_NOTICE_LPARAM_RESTORED) self->linkUp_ = true;
  self->notices_.push_back(LinkNotice{SteadyClock::now(), message, wParam, lParam});
  self->changed_.notify_all();
}

std::optional<ReceivedPacket> HostSession::WaitPacket(
    const std::function<bool(const ReceivedPacket&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  return WaitForMatch(changed_, guard, packets_, match, timeout, true, &stopped_);
}

std::optional<LinkNotice> HostSession::WaitNotice(uintptr_t lParam,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  return WaitForMatch(
      changed_, guard, notices_, [lParam](const LinkNotice& n) { return n.lParam == lParam; },
      timeout, true, &stopped_);
}

uint64_t HostSession::WaitScoPackets(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  // The total runs over the whole session, so packets received before the call count. After a
  // timeout or Stop the result may be below count, and the caller has to compare.
  changed_.wait_for(guard, timeout, [&] { return stopped_ || scoPackets_ >= count; });
  return scoPackets_;
}

uint64_t HostSession::ScoPackets() {
  std::lock_guard<std::mutex> guard(lock_);
  return scoPackets_;
}

uint64_t HostSession::ScoBytes() {
  std::lock_guard<std::mutex> guard(lock_);
  return scoBytes_;
}

void HostSession::Discard() {
  std::lock_guard<std::mutex> guard(lock_);
  // The SCO totals are kept, so a later WaitScoPackets must still allow for earlier packets.
  packets_.clear();
  notices_.clear();
}

}  // namespace bcsp_tools

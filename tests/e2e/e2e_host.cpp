/*
 * Acts as the host above the library: static callbacks record packets, SCO data and link notices,
 * and tests wait for those records or copy them. Callbacks can arrive on a library thread, so one
 * mutex guards the records and one condition variable signals each addition. Install belongs
 * before the port is opened, so that early arrivals are recorded. Clear empties the records but
 * leaves the callbacks and the hook in place.
 */
#include "e2e_host.h"

#include <cstdlib>
#include <cstring>

#include "wait_match.h"

namespace e2e {

bool IsLinkLostEvent(const Bytes& p) {
  static const uint8_t kHead[] = {4, 0xFF, 0x0F};
  // The size is tested first so that the comparisons stay within the packet. The sizeof includes
  // the text's terminating zero: 3 + 15 = 18 bytes.
  return p.size() == 18 && std::memcmp(p.data(), kHead, 3) == 0 &&
         std::memcmp(p.data() + 3, BCSP_LINK_LOST_TEXT, sizeof BCSP_LINK_LOST_TEXT) == 0;
}

// The data callbacks receive no context pointer, so they reach the recorder through this single
// instance.
HostEnd& HostEnd::Get() {
  static HostEnd host;
  return host;
}

void HostEnd::Install() {
  RegisterAddRcvData(&OnData);
  RegisterRcvScoDataInd(&OnSco);
  std::lock_guard<std::mutex> guard(lock_);
  // The flag is set only when registration succeeds. A repeated Install therefore adds no second
  // listener, and Uninstall removes only one that was added.
  if (!listening_) listening_ = BcspAddNoticeListener(&OnNotice, this) == 1;
}

void HostEnd::Uninstall() {
  RegisterAddRcvData(nullptr);
  RegisterRcvScoDataInd(nullptr);
  std::lock_guard<std::mutex> guard(lock_);
  if (listening_) BcspRemoveNoticeListener(&OnNotice, this);
  listening_ = false;
  // Dropping the hook keeps later packets from calling into a finished test.
  hook_ = nullptr;
}

void HostEnd::SetPacketHook(std::function<void(const HostPacket&)> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  hook_ = std::move(hook);
}

int32_t HostEnd::OnData(uintptr_t port, PacketBuffer* packet) {
  HostEnd& self = Get();
  HostPacket p;
  p.time = Clock::now();
  p.thread = std::this_thread::get_id();
  p.port = port;
  if (packet != nullptr) {
    const uint8_t* data = packet->storage + packet->offset;
    p.bytes.assign(data, data + packet->length);
    std::free(packet);  // ours now, as the interface says
  }
  std::function<void(const HostPacket&)> hook;
  {
    // The hook is copied under the lock but called outside it, so it may use HostEnd without
    // deadlocking. It runs before the packet is stored, so it cannot find that packet in the
    // records yet.
    std::lock_guard<std::mutex> guard(self.lock_);
    hook = self.hook_;
  }
  if (hook) hook(p);
  std::lock_guard<std::mutex> guard(self.lock_);
  self.packets_.push_back(std::move(p));
  self.changed_.notify_all();
  return 0;
}

int32_t HostEnd::OnSco(uintptr_t port, int32_t count, uint8_t* data, uint8_t* base) {
  HostEnd& self = Get();
  ScoPacket s;
  s.port = port;
  s.count = count;
  if (data != nullptr && count > 0) s.data.assign(data, data + count);
  // Only the distance is kept, because the pointers themselves are not stored.
  s.baseToData = data - base;
  std::lock_guard<std::mutex> guard(self.lock_);
  self.sco_.push_back(std::move(s));
  self.changed_.notify_all();
  return 0;
}

void HostEnd::OnNotice(void* context, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
  auto* self = static_cast<HostEnd*>(context);
  std::lock_guard<std::mutex> guard(self->lock_);
  self->notices_.push_back(Notice{Clock::now(), message, wParam, lParam});
  self->changed_.notify_all();
}

std::optional<HostPacket> HostEnd::TakePacket(const PacketPredicate& match,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  // The final true removes the packet that matched, so the next call finds a different one.
  // WaitNotice passes false, which leaves the notice for Notices to return.
  return bcsp_tools::WaitForMatch(changed_, lock, packets_, match, timeout, true);
}

std::vector<HostPacket> HostEnd::Packets(const PacketPredicate& match) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<HostPacket> out;
  for (const HostPacket& p : packets_) {
    // The predicate runs with the lock held, so it must not call back into HostEnd.
    if (match(p)) out.push_back(p);
  }
  return out;
}

size_t HostEnd::WaitPackets(const PacketPredicate& match, size_t count,
                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  size_t seen = 0;
  changed_.wait_for(lock, timeout, [&] {
    // The count restarts at each wake-up, since the whole list is scanned again. The predicate is
    // also evaluated at the timeout, so the returned number is current and may be below or above
    // the one asked for.
    seen = 0;
    for (const HostPacket& p : packets_)
      seen += match(p) ? 1 : 0;
    return seen >= count;
  });
  return seen;
}

std::vector<ScoPacket> HostEnd::Sco() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sco_;
}

size_t HostEnd::WaitSco(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  // This counts everything since the last Clear, not just what arrives during the wait.
  changed_.wait_for(lock, timeout, [&] { return sco_.size() >= count; });
  return sco_.size();
}

std::vector<Notice> HostEnd::Notices() const {
  std::lock_guard<std::mutex> guard(lock_);
  return notices_;
}

std::optional<Notice> HostEnd::WaitNotice(uintptr_t lParam, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  return bcsp_tools::WaitForMatch(
      changed_, lock, notices_, [lParam](const Notice& n) { return n.lParam == lParam; }, timeout,
      false);
}

void HostEnd::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  packets_.clear();
  sco_.clear();
  notices_.clear();
}

}  // namespace e2e

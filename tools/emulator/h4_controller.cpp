#include "h4_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "hci.h"
#include "transport.h"

namespace bcsp_tools {

namespace {

constexpr uint8_t kReset[] = {HCI_TYPE_COMMAND, 0x03, 0x0C, 0x00};
// HCI_Disconnect's reason for the links a restart takes down.
constexpr uint8_t kRemoteUserTerminated = 0x13;
// Bytes from the controller held for a full queue before packets are dropped.
constexpr size_t kBacklogBytes = 4u << 20;

// The Command Complete that answers an HCI_Reset (type byte first).
bool AnswersReset(const std::vector<uint8_t>& p) {
  return p.size() >= 6 && p[0] == HCI_TYPE_EVENT && p[1] == EVT_COMMAND_COMPLETE && p[4] == 0x03 &&
         p[5] == 0x0C;
}

}  // namespace

H4ControllerSide::H4ControllerSide(int fd) : fd_(fd) {}

H4ControllerSide::~H4ControllerSide() {
  Stop();
  if (fd_ >= 0) close(fd_);
}

bool H4ControllerSide::Start(Post post) {
  post_ = std::move(post);
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  stopping_.store(false);
  writer_.Start();
  writer_.Attach(fd_);
  try {
    reader_ = std::thread(&H4ControllerSide::ReaderMain, this);
  } catch (const std::system_error&) {
    writer_.Stop();
    return false;
  }
  started_.store(true);
  if (resetUnsent_.exchange(false)) writer_.Push(kReset, sizeof kReset);
  return true;
}

void H4ControllerSide::Stop() {
  stopping_.store(true);
  if (wakePipe_[1] >= 0) {
    const uint8_t one = 1;
    (void)!write(wakePipe_[1], &one, 1);
  }
  if (reader_.joinable()) reader_.join();
  started_.store(false);
  writer_.Detach();
  writer_.Stop();
  for (int& fd : wakePipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

std::string H4ControllerSide::GoneReason() const {
  if (writer_.Failed()) return "it stopped taking packets";
  std::lock_guard<std::mutex> guard(faultLock_);
  return goneReason_;
}

std::string H4ControllerSide::LastFault() const {
  std::lock_guard<std::mutex> guard(faultLock_);
  return lastFault_;
}

H4ControllerStats H4ControllerSide::Stats() const {
  H4ControllerStats s;
  s.toController = writer_.Stats();
  s.toHost = toHost_.Get();
  s.resets = resets_.load();
  s.discarded = discarded_.load();
  s.faults = faults_.load();
  return s;
}

void H4ControllerSide::Attach(HciOut* out) {
  HciSide::Attach(out);
  // Every boot of the chip starts with a controller in its power-on state.
  ResetController();
}

void H4ControllerSide::ResetController() {
  resetOutstanding_ = true;
  resets_++;
  if (started_.load()) {
    // A rebooting chip's radio falls silent and its peers see their links time out: an
    // external controller would keep them (btvirt has no supervision time-out), so they are
    // closed first. The answers come before the reset's and are discarded with them.
    for (uint16_t handle : connections_.TakeOpen()) {
      const uint8_t disconnect[] = {HCI_TYPE_COMMAND,
                                    0x06,
                                    0x04,
                                    3,
                                    static_cast<uint8_t>(handle & 0xFF),
                                    static_cast<uint8_t>(handle >> 8),
                                    kRemoteUserTerminated};
      writer_.Push(disconnect, sizeof disconnect);
    }
    writer_.Push(kReset, sizeof kReset);
  } else {
    resetUnsent_.store(true);
  }
}

void H4ControllerSide::OnChipRestart(RebootKind /*kind*/) {
  ResetController();
}

void H4ControllerSide::ToController(uint8_t type, const uint8_t* bytes, size_t count) {
  std::vector<uint8_t> packet(count + 1);
  packet[0] = type;
  std::memcpy(packet.data() + 1, bytes, count);
  writer_.Push(packet.data(), packet.size());
}

void H4ControllerSide::OnCommand(const uint8_t* command, size_t count) {
  ToController(HCI_TYPE_COMMAND, command, count);
}

void H4ControllerSide::OnAcl(const uint8_t* acl, size_t count) {
  ToController(HCI_TYPE_ACL, acl, count);
}

void H4ControllerSide::OnSco(const uint8_t* sco, size_t count) {
  ToController(HCI_TYPE_SCO, sco, count);
}

void H4ControllerSide::FromController(std::vector<uint8_t> packet) {
  // Counted down only once the packet is in the backlog (or gone), so the reader never sees
  // neither.
  struct Taken {
    std::atomic<size_t>& count;
    ~Taken() { count--; }
  } taken{inFlight_};
  if (resetOutstanding_) {
    // Left over from before the power cycle, or the answer to our own reset.
    if (AnswersReset(packet)) resetOutstanding_ = false;
    discarded_++;
    return;
  }
  connections_.Seen(packet.data(), packet.size());
  if (backlogBytes_ + packet.size() > kBacklogBytes) {
    toHost_.Dropped();
    return;
  }
  backlogBytes_ += packet.size();
  backlog_.push_back(std::move(packet));
  backlogSize_.store(backlog_.size());
  Drain();
}

bool H4ControllerSide::Offer(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> payload(packet.begin() + 1, packet.end());
  switch (packet[0]) {
    case HCI_TYPE_EVENT:
      return out_->SendEvent(std::move(payload));
    case HCI_TYPE_ACL:
      return out_->SendAcl(std::move(payload));
    case HCI_TYPE_SCO:
      return out_->SendSco(std::move(payload));
    default:
      toHost_.Dropped();  // a command from the controller has nowhere to go
      return true;
  }
}

void H4ControllerSide::Drain() {
  drainPosted_.store(false);
  while (!backlog_.empty()) {
    const std::vector<uint8_t>& packet = backlog_.front();
    // Longer than a BCSP payload: it can never be taken.
    const bool fits = packet.size() - 1 <= bcsp_bridge::H4_MAX_PACKET;
    if (fits && !Offer(packet)) break;  // the chip's queue is full: later
    if (fits) {
      toHost_.Forwarded(packet.size());
    } else {
      toHost_.Dropped();
    }
    backlogBytes_ -= packet.size();
    backlog_.pop_front();
  }
  backlogSize_.store(backlog_.size());
}

void H4ControllerSide::ReaderMain() {
  // Up to the BCSP payload limit: a larger packet could not cross the link anyway.
  bcsp_bridge::H4Parser parser;
  std::vector<uint8_t> buffer(65536);
  auto handler = [this](const bcsp_bridge::H4Result& r) {
    if (r.outcome != bcsp_bridge::H4Outcome::Packet) {
      // The parser keeps the framing (one byte, or exactly the oversize payload, skipped).
      faults_++;
      std::lock_guard<std::mutex> guard(faultLock_);
      lastFault_ = bcsp_bridge::DescribeH4Fault(r);
      return true;
    }
    auto packet = std::make_shared<std::vector<uint8_t>>(r.bytes, r.bytes + r.size);
    inFlight_++;
    post_([this, packet] { FromController(std::move(*packet)); });
    return true;
  };
  while (!stopping_.load()) {
    // With a backlog, ask for it to be drained every few milliseconds (the chip's queue
    // empties as the host acknowledges).
    // Packets still on their way to that thread may end up in the backlog too: look again soon.
    const size_t backlog = backlogSize_.load();
    if (backlog != 0 && !drainPosted_.exchange(true)) post_([this] { Drain(); });
    const bool watch = backlog != 0 || inFlight_.load() != 0;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, watch ? 5 : -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(fd_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      {
        std::lock_guard<std::mutex> guard(faultLock_);
        goneReason_ = n == 0 ? "it closed the connection" : std::strerror(errno);
      }
      gone_.store(true);
      break;
    }
    parser.Feed(buffer.data(), static_cast<size_t>(n), handler);
  }
}

bool ParseH4Controller(const std::string& name, bcsp_bridge::TransportSpec* named,
                       std::string* error) {
  if (name.rfind("h4:", 0) != 0) {
    *error = "unknown controller \"" + name + "\" (h4:unix:PATH, h4:tcp:HOST:PORT or h4:DEVICE)";
    return false;
  }
  bcsp_bridge::TransportSpec transport;
  bcsp_bridge::TransportError e;
  if (!bcsp_bridge::ParseTransport(name.substr(3), {false, true}, &transport, &e)) {
    *error = e.message;
    return false;
  }
  if (named != nullptr) *named = transport;
  return true;
}

std::unique_ptr<H4ControllerSide> OpenH4Controller(const std::string& name, std::string* error) {
  bcsp_bridge::TransportSpec named;
  if (!ParseH4Controller(name, &named, error)) return nullptr;
  bcsp_bridge::TransportError e;
  // A device keeps its line rate; only raw mode is set.
  const int fd = bcsp_bridge::ConnectTransport(named, 0, &e);
  if (fd < 0) {
    *error = e.message;
    return nullptr;
  }
  return std::make_unique<H4ControllerSide>(fd);
}

}  // namespace bcsp_tools

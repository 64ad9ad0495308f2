/*
 * Gives a test host two interchangeable ways to exchange packets with its controller. Through
 * libbcsp, registered callbacks copy each incoming packet into a process-wide queue under a lock,
 * and the link's reader sleeps on a condition variable until one is there. Over a file descriptor
 * no callback is involved: the reader itself polls, reads and parses inside its wait, keeping
 * surplus packets for later calls. In both cases the open function returns a link only on success,
 * and destroying that link closes the connection.
 */
#include "bt_link.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "bcsp/bcsp.h"
#include "h4_parser.h"
#include "transport.h"

namespace btvirt_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// libbcsp's callbacks carry no context; one transport per process, so one queue.
std::mutex gLock;
std::condition_variable gChanged;
std::deque<Bytes> gArrived;

void Arrive(const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> guard(gLock);
  gArrived.emplace_back(bytes, bytes + count);
  gChanged.notify_all();
}

// Takes ownership of the packet: the bytes are copied into the queue first, then the buffer is
// freed here. The payload starts `offset` bytes into `storage`.
int32_t OnData(uintptr_t, PacketBuffer* packet) {
  if (packet == nullptr) return 0;
  Arrive(packet->storage + packet->offset, packet->length);
  std::free(packet);
  return 0;
}

int32_t OnSco(uintptr_t, int32_t count, uint8_t* data, uint8_t*) {
  // The packet's first four bytes sit just before `data`, so a count of 48 queues 52 bytes from
  // `data - 4`. A count of zero still queues those four.
  if (count >= 0 && data != nullptr) Arrive(data - 4, static_cast<size_t>(count) + 4);
  return 0;
}

class LibraryLink : public HostLink {
 public:
  ~LibraryLink() override { CloseCommPort(0); }
  bool Send(const Bytes& packet) override {
    auto* buffer = static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + packet.size()));
    buffer->length = static_cast<uint16_t>(packet.size());
    buffer->offset = 0;
    std::memcpy(buffer->storage, packet.data(), packet.size());
    const int32_t sent = SendDataToInt(buffer);
    // Unlike a received packet, this buffer is released here whether or not the send was accepted.
    std::free(buffer);
    return sent != 0;
  }
  std::optional<Bytes> Next(Clock::time_point deadline) override {
    std::unique_lock<std::mutex> guard(gLock);
    // The predicate absorbs spurious wakeups and returns an already queued packet even when the
    // deadline has passed.
    if (!gChanged.wait_until(guard, deadline, [] { return !gArrived.empty(); }))
      return std::nullopt;
    Bytes p = std::move(gArrived.front());
    gArrived.pop_front();
    return p;
  }
};

class StreamLink : public HostLink {
 public:
  explicit StreamLink(int fd) : fd_(fd) {}
  ~StreamLink() override { close(fd_); }
  bool Send(const Bytes& packet) override {
    size_t done = 0;
    // A stream may take only part of a packet: if 600 of 1000 bytes go out, the next write starts
    // at byte 600.
    while (done < packet.size()) {
      const ssize_t n = write(fd_, packet.data() + done, packet.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  std::optional<Bytes> Next(Clock::time_point deadline) override {
    uint8_t buffer[8192];
    while (arrived_.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Milliseconds are truncated, so 0.7 ms left counts as expired.
      if (left <= 0 || closed_) return std::nullopt;
      pollfd in{fd_, POLLIN, 0};
      if (poll(&in, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      // One read can complete no packet, one or several, hence the queue and the outer loop.
      parser_.Feed(buffer, static_cast<size_t>(n), [this](const bcsp_bridge::H4Result& r) {
        if (r.outcome == bcsp_bridge::H4Outcome::Packet)
          arrived_.emplace_back(r.bytes, r.bytes + r.size);
        return true;
      });
    }
    Bytes p = std::move(arrived_.front());
    arrived_.pop_front();
    return p;
  }

 private:
  int fd_;
  bool closed_ = false;
  bcsp_bridge::H4Parser parser_;
  std::deque<Bytes> arrived_;
};

}  // namespace

std::unique_ptr<HostLink> OpenLibraryLink(const std::string& port, uint32_t baud,
                                          std::string* error) {
  CommSettings settings{baud, 8, 0, 0, 0};
  SetDefaultCommSettings(&settings);
  // Callbacks are registered before the port opens, so packets arriving during link setup are
  // queued too.
  RegisterAddRcvData(&OnData);
  RegisterRcvScoDataInd(&OnSco);
  std::vector<char> name(port.begin(), port.end());
  name.push_back('\0');
  if (OpenCommPort(name.data()) == 0) {
    *error = "cannot open " + port + " or the BCSP link did not come up";
    return nullptr;
  }
  return std::make_unique<LibraryLink>();
}

std::unique_ptr<HostLink> OpenH4Link(const std::string& transport, std::string* error) {
  bcsp_bridge::TransportSpec named;
  bcsp_bridge::TransportError e;
  // Stays negative if parsing fails, so both failures share one error path.
  int fd = -1;
  if (bcsp_bridge::ParseTransport(transport, {}, &named, &e))
    fd = bcsp_bridge::ConnectTransport(named, 0, &e);
  if (fd < 0) {
    *error = e.message;
    return nullptr;
  }
  return std::make_unique<StreamLink>(fd);
}

}  // namespace btvirt_e2e

// One Bluetooth host for the end-to-end tests against btvirt, as its own process (libbcsp
// keeps one transport per process): through libbcsp on a serial line (--port), or as a plain
// H4 client of `bcsp bridge` (--h4 unix:PATH).
//
//   bt_host (--port DEVICE | --h4 TRANSPORT) --role accept|connect [--peer ADDR]
//           [--count N] [--expect-restart]
//
// Both roles reset and read their address and buffer size. "accept" enables page scan,
// accepts the connection and answers; "connect" pages --peer. Then each side sends N ACL
// packets of mixed sizes up to the controller's ACL buffer size, honouring its buffer count,
// and checks that the peer's N arrive whole and in order; "connect" disconnects and both
// wait for Disconnection Complete. With --expect-restart, "connect" waits after the first
// connection for its chip to restart (the link-lost event), then resets, pages and connects
// again. The acceptor starts sending only once the connector's start packet arrived, so a
// connection torn down by a restart carries no data. Progress lines go to stdout; the exit
// status is 0 on success, 1 with a reason otherwise.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bt_link.h"

namespace {

using btvirt_e2e::Bytes;
using btvirt_e2e::HostLink;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kStepWait{10000};
constexpr uint32_t kStartMarker = 0xFFFFFFFFu;

[[noreturn]] void Die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stdout, "FAIL: ");
  std::vfprintf(stdout, format, args);
  std::fprintf(stdout, "\n");
  std::fflush(stdout);
  va_end(args);
  std::_Exit(1);
}

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  std::fprintf(stdout, "\n");
  std::fflush(stdout);
  va_end(args);
}

Bytes Command(uint16_t opcode, const Bytes& params = {}) {
  Bytes p{1, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8),
          static_cast<uint8_t>(params.size())};
  p.insert(p.end(), params.begin(), params.end());
  return p;
}

bool IsEvent(const Bytes& p, uint8_t code) {
  return p.size() >= 3 && p[0] == 4 && p[1] == code;
}

bool IsLinkLost(const Bytes& p) {
  static const char kText[] = "Link Lost:QEL!";
  return IsEvent(p, 0xFF) && p.size() == 18 && std::memcmp(p.data() + 3, kText, 15) == 0;
}

std::string Addr(const uint8_t* le) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", le[5], le[4], le[3], le[2],
                le[1], le[0]);
  return text;
}

bool ParseAddr(const std::string& text, uint8_t* le) {
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[5], &b[4], &b[3], &b[2], &b[1],
                  &b[0]) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i)
    le[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// The data of ACL packet `id`: the id, then a pattern derived from it, `size` bytes in all.
Bytes AclData(uint32_t id, uint16_t size) {
  Bytes d(size);
  for (uint16_t i = 0; i < size; ++i)
    d[i] = static_cast<uint8_t>(id * 31 + i * 7 + 1);
  if (size >= 4) std::memcpy(d.data(), &id, 4);
  return d;
}

// Mixed sizes from 4 to the buffer size, the buffer size itself every tenth packet.
uint16_t AclSize(uint32_t id, uint16_t mtu) {
  if (id % 10 == 0) return mtu;
  return static_cast<uint16_t>(4 + (id * 37u) % (mtu - 3u));
}

// A link-lost event while setting up again after a restart: the link went once more (a SYNC
// of the chip's still on its way can reset it a second time); the setup starts over.
struct LinkLostAgain {};

class Host {
 public:
  explicit Host(std::unique_ptr<HostLink> link) : link_(std::move(link)) {}

  // The first packet `match` accepts, others before it kept back for Others().
  Bytes Expect(const std::function<bool(const Bytes&)>& match, const char* what,
               milliseconds timeout = kStepWait) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      auto p = link_->Next(deadline);
      if (!p) Die("no %s within %lld ms", what, static_cast<long long>(timeout.count()));
      if (match(*p)) return *p;
      Other(*p);
    }
  }

  // A command and its Command Complete (or Command Status); dies on a failure status.
  Bytes Transact(uint16_t opcode, const Bytes& params, const char* what) {
    if (!link_->Send(Command(opcode, params))) Die("%s refused: the link is down", what);
    Bytes answer = Expect(
        [opcode](const Bytes& p) {
          if (IsEvent(p, 0x0E)) return p.size() >= 7 && (p[4] | (p[5] << 8)) == opcode;
          if (IsEvent(p, 0x0F)) return p.size() >= 7 && (p[5] | (p[6] << 8)) == opcode;
          return false;
        },
        what);
    const uint8_t status = answer[1] == 0x0E ? answer[6] : answer[3];
    if (status != 0) Die("%s failed with status 0x%02X", what, status);
    return answer;
  }

  void Setup() {
    Transact(0x0C03, {}, "HCI_Reset");
    Bytes addr = Transact(0x1009, {}, "Read_BD_ADDR");
    if (addr.size() < 13) Die("short Read_BD_ADDR answer");
    std::memcpy(address_, addr.data() + 7, 6);
    Bytes size = Transact(0x1005, {}, "Read_Buffer_Size");
    if (size.size() < 14) Die("short Read_Buffer_Size answer");
    aclMtu_ = static_cast<uint16_t>(size[7] | (size[8] << 8));
    aclBuffers_ = static_cast<uint16_t>(size[10] | (size[11] << 8));
    if (aclMtu_ < 8 || aclBuffers_ == 0) Die("unusable ACL buffers %u x %u", aclBuffers_, aclMtu_);
    Say("address %s acl %u x %u", Addr(address_).c_str(), aclBuffers_, aclMtu_);
  }

  void Accept() {
    Transact(0x0C1A, {0x02}, "Write_Scan_Enable");
    Say("scanning");
    WaitConnection(true);
  }

  void Connect(const uint8_t* peer) {
    Bytes params(peer, peer + 6);
    // DM1..DH5 packet types, R1, clock offset unknown, no role switch.
    params.insert(params.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
    Transact(0x0405, params, "Create_Connection");
    WaitConnection(false);
  }

  // After the chip restarted: the lost event, then commands answered again.
  void AwaitRestart() {
    Expect(IsLinkLost, "link-lost event", milliseconds(30000));
    Say("link lost");
    AwaitLinkBack();
  }

  // Set up and connect again after a restart, starting over while the link keeps going.
  void Reconnect(const uint8_t* peer) {
    for (int attempt = 0;; ++attempt) {
      try {
        lostIsRetry_ = true;
        Setup();
        Connect(peer);
        lostIsRetry_ = false;
        return;
      } catch (const LinkLostAgain&) {
        if (attempt == 4) Die("the link kept going after the restart");
        Say("link lost again");
        AwaitLinkBack();
      }
    }
  }

  void AwaitLinkBack() {
    const auto deadline = Clock::now() + milliseconds(20000);
    while (Clock::now() < deadline) {
      if (link_->Send(Command(0x1009))) {
        auto p = link_->Next(Clock::now() + milliseconds(300));
        if (p && IsEvent(*p, 0x0E)) {
          Say("link back");
          return;
        }
      } else {
        link_->Next(Clock::now() + milliseconds(100));
      }
    }
    Die("the link did not come back");
  }

  // Sends `count` ACL packets and takes the peer's `count`, both ways at once.
  void Exchange(uint32_t count, bool starter) {
    credits_ = aclBuffers_;
    if (starter) {
      SendAcl(kStartMarker, 4);
    } else {
      WaitStart();
    }
    const auto began = Clock::now();
    uint32_t sent = 0;
    const auto deadline = Clock::now() + milliseconds(60000);
    while (sent < count || received_ < count) {
      while (sent < count && credits_ > 0) {
        SendAcl(sent, AclSize(sent, aclMtu_));
        ++sent;
      }
      auto p = link_->Next(deadline);
      if (!p) Die("exchange stalled: sent %u, received %u of %u", sent, received_, count);
      Take(*p, count);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    Say("exchanged %u each way, %llu bytes in, %.3f s, %.0f bytes/s in", count,
        static_cast<unsigned long long>(bytesIn_), seconds, bytesIn_ / seconds);
  }

  void Disconnect() {
    Transact(0x0406,
             {static_cast<uint8_t>(handle_ & 0xFF), static_cast<uint8_t>(handle_ >> 8), 0x13},
             "Disconnect");
    WaitDisconnection();
  }

  void WaitDisconnection() {
    Bytes done = Expect([](const Bytes& p) { return IsEvent(p, 0x05); }, "Disconnection Complete");
    const uint16_t h = static_cast<uint16_t>(done[4] | (done[5] << 8));
    if (done[3] != 0 || h != handle_)
      Die("Disconnection Complete status %u handle 0x%03X", done[3], h);
    Say("disconnected handle 0x%03X", h);
  }

 private:
  void WaitConnection(bool accept) {
    if (accept) {
      Bytes request = Expect([](const Bytes& p) { return IsEvent(p, 0x04); }, "Connection Request");
      AcceptRequest(request);
    }
    Bytes done = Expect([](const Bytes& p) { return IsEvent(p, 0x03); }, "Connection Complete");
    OnConnected(done);
  }

  void AcceptRequest(const Bytes& request) {
    Bytes params(request.begin() + 3, request.begin() + 9);
    params.push_back(0x01);  // stay slave
    if (!link_->Send(Command(0x0409, params))) Die("Accept_Connection_Request refused");
  }

  void OnConnected(const Bytes& done) {
    if (done[3] != 0) Die("Connection Complete with status 0x%02X", done[3]);
    handle_ = static_cast<uint16_t>((done[4] | (done[5] << 8)) & 0x0FFF);
    credits_ = aclBuffers_;
    Say("connected handle 0x%03X peer %s", handle_, Addr(done.data() + 6).c_str());
  }

  void SendAcl(uint32_t id, uint16_t size) {
    const Bytes data = AclData(id, size);
    Bytes p{2, static_cast<uint8_t>(handle_ & 0xFF), static_cast<uint8_t>(0x20 | (handle_ >> 8)),
            static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    if (!link_->Send(p)) Die("ACL %u refused: the link is down", id);
    --credits_;
  }

  void WaitStart() {
    while (!started_) {
      // The connector may first wait for its chip's restart and connect again.
      auto p = link_->Next(Clock::now() + milliseconds(60000));
      if (!p) Die("no start packet from the connector");
      Take(*p, 0);
    }
  }

  // One packet during the exchange: the peer's data, completed packets, a new connection.
  void Take(const Bytes& p, uint32_t count) {
    if (p[0] == 2) {
      if (p.size() < 9) Die("short ACL packet");
      const uint16_t h = static_cast<uint16_t>((p[1] | (p[2] << 8)) & 0x0FFF);
      const uint16_t size = static_cast<uint16_t>(p[3] | (p[4] << 8));
      if (h != handle_ || p.size() != 5u + size)
        Die("ACL on handle 0x%03X, %zu bytes", h, p.size());
      uint32_t id;
      std::memcpy(&id, p.data() + 5, 4);
      if (id == kStartMarker && size == 4) {
        started_ = true;
        return;
      }
      if (id != received_ || count == 0) Die("ACL %u arrived, %u expected", id, received_);
      if (Bytes(p.begin() + 5, p.end()) != AclData(id, AclSize(id, aclMtu_))) {
        Die("ACL %u damaged", id);
      }
      ++received_;
      bytesIn_ += size;
      return;
    }
    if (IsEvent(p, 0x13)) {  // Number Of Completed Packets
      for (uint8_t i = 0; i < p[3] && 4u + 4u * i + 3 < p.size(); ++i) {
        const uint16_t h = static_cast<uint16_t>(p[4 + 4 * i] | (p[5 + 4 * i] << 8));
        const uint16_t n = static_cast<uint16_t>(p[6 + 4 * i] | (p[7 + 4 * i] << 8));
        if (h == handle_) credits_ += n;
      }
      return;
    }
    if (IsEvent(p, 0x04)) {
      // The peer connects again after its chip restarted; its old connection died silently.
      AcceptRequest(p);
      return;
    }
    if (IsEvent(p, 0x03)) {
      OnConnected(p);
      started_ = false;
      received_ = 0;
      return;
    }
    Other(p);
  }

  void Other(const Bytes& p) {
    if (IsLinkLost(p) && lostIsRetry_) throw LinkLostAgain{};
    if (IsLinkLost(p)) Die("link lost unexpectedly");
    if (IsEvent(p, 0x13) || IsEvent(p, 0x0E) || IsEvent(p, 0x0F)) return;  // stale answers
    if (IsEvent(p, 0x04) && handle_ != 0) {
      AcceptRequest(p);
      return;
    }
    if (IsEvent(p, 0x03)) {
      OnConnected(p);
      return;
    }
  }

  std::unique_ptr<HostLink> link_;
  uint8_t address_[6] = {};
  uint16_t aclMtu_ = 0;
  uint16_t aclBuffers_ = 0;
  uint16_t handle_ = 0;
  int credits_ = 0;
  uint32_t received_ = 0;
  uint64_t bytesIn_ = 0;
  bool started_ = false;
  bool lostIsRetry_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string port, h4, role, peer;
  uint32_t count = 500;
  uint32_t baud = 115200;  // the line rate the library opens at; the chip must run at it too
  bool expectRestart = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "--port")
      port = value();
    else if (a == "--h4")
      h4 = value();
    else if (a == "--role")
      role = value();
    else if (a == "--peer")
      peer = value();
    else if (a == "--count")
      count = static_cast<uint32_t>(std::stoul(value()));
    else if (a == "--baud")
      baud = static_cast<uint32_t>(std::stoul(value()));
    else if (a == "--expect-restart")
      expectRestart = true;
    else
      Die("unknown option %s", a.c_str());
  }
  if (port.empty() == h4.empty()) Die("give --port or --h4");
  if (role != "accept" && role != "connect") Die("--role accept|connect");
  uint8_t peerAddress[6];
  if (role == "connect" && !ParseAddr(peer, peerAddress)) Die("--peer XX:XX:XX:XX:XX:XX");
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  std::unique_ptr<HostLink> link = port.empty() ? btvirt_e2e::OpenH4Link(h4, &error)
                                                : btvirt_e2e::OpenLibraryLink(port, baud, &error);
  if (!link) Die("%s", error.c_str());
  Say("link up");
  Host host(std::move(link));
  host.Setup();
  if (role == "accept") {
    host.Accept();
    host.Exchange(count, false);
    host.WaitDisconnection();
  } else {
    host.Connect(peerAddress);
    if (expectRestart) {
      host.AwaitRestart();
      host.Reconnect(peerAddress);
    }
    host.Exchange(count, true);
    host.Disconnect();
  }
  Say("done");
  return 0;
}

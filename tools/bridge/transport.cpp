/*
 * Text such as tcp:HOST:PORT is parsed into a TransportSpec, which is then turned into an open
 * descriptor by listening and accepting or by connecting. Listening works for Unix and TCP
 * sockets; connecting also takes device paths, and neither takes a pty. Failures come back as
 * false, null or -1, with the reason in the TransportError if the caller passed one. Accepted and
 * connected descriptors are not tracked here, so closing them is up to the caller.
 */
#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/posix/serial_termios.h"

namespace bcsp_bridge {

namespace {

constexpr char kLoopback[] = "127.0.0.1";

// The result is always false, so a parser can report and fail in one statement; callers that
// return a pointer or descriptor ignore it.
bool Refuse(TransportError* error, const std::string& message) {
  if (error != nullptr) error->message = message;
  return false;
}

// Reads errno, so it has to run before any cleanup call such as close() can overwrite it.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The whole text must be a decimal number: "80x" fails because parsing stops before the x, "-1"
// because an unsigned value takes no sign, and 65536 by range. Port 0 is accepted.
bool ParsePort(const std::string& text, uint16_t* port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

bool FitsSunPath(const std::string& path) {
  // Strictly less, to leave room for the terminating zero.
  return path.size() < sizeof(sockaddr_un{}.sun_path);
}

// The path must have passed FitsSunPath, since the copy takes its full length plus the terminator.
sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Resolves host:port for TCP; numeric addresses only need no name service.
addrinfo* Resolve(const TransportSpec& named, bool passive, TransportError* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* result = nullptr;
  const std::string port = std::to_string(named.port);
  int rc = getaddrinfo(named.host.c_str(), port.c_str(), &hints, &result);
  // getaddrinfo returns its own error codes, hence gai_strerror instead of errno. On success the
  // caller frees the list with freeaddrinfo.
  if (rc != 0) {
    Refuse(error, "cannot resolve " + named.host + ": " + gai_strerror(rc));
    return nullptr;
  }
  return result;
}

// Asks the socket instead of repeating the spec, so a listener opened on port 0 shows the port the
// system chose. Even the failure text starts with "tcp:", the prefix Accept tests for.
std::string BoundAddress(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "tcp:?";
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (address.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "tcp:[" + std::string(host) + "]:" + std::to_string(port);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  port = ntohs(in4->sin_port);
  return "tcp:" + std::string(host) + ":" + std::to_string(port);
}

void NoDelay(int fd) {
  // H4 packets are small and latency matters more than segment count.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::string TransportSpec::Text() const {
  switch (kind) {
    case TransportKind::Pty:
      return "pty";
    case TransportKind::Unix:
      return "unix:" + path;
    case TransportKind::Tcp:
      // The host is stored without brackets, so an IPv6 one gets them back: host ::1 with port 80
      // gives tcp:[::1]:80, which ParseTransport reads again.
      return "tcp:" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
             std::to_string(port);
    case TransportKind::Device:
      return path;
  }
  return "?";
}

bool ParseTransport(const std::string& text, const TransportForms& forms, TransportSpec* named,
                    TransportError* error) {
  // Filled in locally and copied out at the end, so a refused text leaves the caller's spec
  // untouched.
  TransportSpec parsed;
  if (text == "pty") {
    if (!forms.pty) return Refuse(error, "\"pty\" is not available here");
    parsed.kind = TransportKind::Pty;
  } else if (text.rfind("unix:", 0) == 0) {
    parsed.kind = TransportKind::Unix;
    parsed.path = text.substr(5);
    if (parsed.path.empty()) return Refuse(error, "unix: needs a path (unix:PATH)");
    if (!FitsSunPath(parsed.path))
      return Refuse(error, "unix socket path too long: " + parsed.path);
  } else if (text.rfind("tcp:", 0) == 0) {
    parsed.kind = TransportKind::Tcp;
    std::string rest = text.substr(4);
    std::string port = rest;
    // The last colon separates the port: "[::1]:80" splits into "[::1]" and "80", and the brackets
    // are then removed. An unbracketed "::1:80" would leave "::1" as host, which is refused
    // because its end is ambiguous.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
      parsed.host = kLoopback;  // tcp:PORT
    } else {
      parsed.host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (parsed.host.size() >= 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
      } else if (parsed.host.find(':') != std::string::npos) {
        return Refuse(error, "IPv6 addresses go in brackets: tcp:[ADDRESS]:PORT");
      }
      // An empty host, as in "tcp::80", means loopback too, not every interface.
      if (parsed.host.empty()) parsed.host = kLoopback;
    }
    if (!ParsePort(port, &parsed.port)) {
      return Refuse(error, "bad TCP port \"" + port + "\" in " + text + " (tcp:HOST:PORT)");
    }
  } else if (!text.empty() && (text[0] == '/' || text[0] == '.')) {
    if (!forms.device) return Refuse(error, "a device is not available here: " + text);
    parsed.kind = TransportKind::Device;
    parsed.path = text;
  } else {
    std::string choices =
        forms.pty ? "pty, unix:PATH or tcp:HOST:PORT" : "unix:PATH, tcp:HOST:PORT";
    if (forms.device) choices += " or a device path";
    return Refuse(error, "unknown transport \"" + text + "\" (" + choices + ")");
  }
  *named = parsed;
  return true;
}

std::unique_ptr<Listener> Listener::Open(const TransportSpec& named, TransportError* error) {
  std::unique_ptr<Listener> listener(new Listener);
  if (named.kind == TransportKind::Unix) {
    const sockaddr_un address = UnixAddress(named.path);
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link is refused as not being a socket,
    // whatever it points to.
    if (lstat(named.path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        Refuse(error, named.path + " exists and is not a socket");
        return nullptr;
      }
      // A live server answers a connect; a stale socket left by a dead one does not.
      int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool live = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                              sizeof address) == 0;
      if (probe >= 0) close(probe);
      if (live) {
        Refuse(error, named.path + " is in use by another server");
        return nullptr;
      }
      // bind fails on a path that already exists, so the stale socket has to go first.
      unlink(named.path.c_str());
    }
    listener->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener->fd_ < 0 ||
        bind(listener->fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener->fd_, 4) != 0) {
      Refuse(error, Errno("cannot listen on " + named.path));
      return nullptr;
    }
    // Set only once the socket is listening. On an earlier failure the destructor closes the
    // descriptor but leaves the path alone.
    listener->unlinkPath_ = named.path;
    listener->address_ = "unix:" + named.path;
    return listener;
  }
  if (named.kind != TransportKind::Tcp) {
    Refuse(error, "cannot listen on " + named.Text());
    return nullptr;
  }
  addrinfo* addresses = Resolve(named, true, error);
  if (addresses == nullptr) return nullptr;
  std::string failure = "no address";
  for (addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    // Lets a restarted server bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 4) == 0) {
      listener->fd_ = fd;
      break;
    }
    // Saved before close() can change errno; if no address works, the last bind or listen error is
    // the one reported.
    failure = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(addresses);
  if (listener->fd_ < 0) {
    Refuse(error, "cannot listen on " + named.Text() + ": " + failure);
    return nullptr;
  }
  listener->address_ = BoundAddress(listener->fd_);
  return listener;
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
  if (!unlinkPath_.empty()) unlink(unlinkPath_.c_str());
}

int Listener::Accept(TransportError* error) {
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    Refuse(error, Errno("accept on " + address_));
    return -1;
  }
  // The address text tells the socket family here; TCP_NODELAY has no meaning for a Unix socket.
  if (address_.rfind("tcp:", 0) == 0) NoDelay(fd);
  return fd;
}

int ConnectTransport(const TransportSpec& named, uint32_t baud, TransportError* error) {
  switch (named.kind) {
    case TransportKind::Unix: {
      const sockaddr_un address = UnixAddress(named.path);
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Refuse(error, Errno("cannot connect to " + named.path));
        if (fd >= 0) close(fd);
        return -1;
      }
      return fd;
    }
    case TransportKind::Tcp: {
      addrinfo* addresses = Resolve(named, false, error);
      if (addresses == nullptr) return -1;
      int fd = -1;
      std::string failure = "no address";
      // Addresses are tried in the resolver's order until one connects. A failed attempt puts fd
      // back to -1, which keeps the loop going.
      for (addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
          failure = std::strerror(errno);
          close(fd);
          fd = -1;
        }
      }
      freeaddrinfo(addresses);
      if (fd < 0) {
        Refuse(error, "cannot connect to " + named.Text() + ": " + failure);
        return -1;
      }
      NoDelay(fd);
      return fd;
    }
    case TransportKind::Device: {
      // O_NOCTTY keeps a serial line from becoming the controlling terminal of the process.
      int fd = open(named.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        Refuse(error, Errno("cannot open " + named.path));
        return -1;
      }
      // Only terminals get line settings; another kind of device is used as opened. The helpers'
      // results are error numbers, passed to strerror below.
      int err = isatty(fd) ? bcsp_posix::TermiosMakeRaw(fd) : 0;
      // A baud of 0 skips this step, so the line is made raw but no speed is set here.
      if (err == 0 && baud != 0 && isatty(fd)) {
        SerialLineState state{};
        state.baudRate = baud;
        state.byteSize = 8;
        err = bcsp_posix::TermiosSet(fd, state);
      }
      if (err != 0) {
        Refuse(error, "cannot configure " + named.path + ": " + std::strerror(err));
        close(fd);
        return -1;
      }
      return fd;
    }
    case TransportKind::Pty:
      // Leaves the switch for the common refusal below, as a pty has no address to connect to.
      break;
  }
  Refuse(error, "cannot connect to " + named.Text());
  return -1;
}

}  // namespace bcsp_bridge

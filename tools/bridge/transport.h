// Transport names, `scheme:address`, and the stream ends they name:
//
//   pty              a new pseudo-terminal in raw mode (the bridge prints its path)
//   unix:PATH        a Unix stream socket at PATH
//   tcp:HOST:PORT    TCP; HOST may be a name, an IPv4 address or [IPv6]; PORT 0 takes a free one
//   tcp:PORT         TCP on the loopback address
//   DEVICE           a device path (absolute, or starting with "."), where a form allows one
//
// One parser and one error type for every form; an unknown scheme is refused, not taken for a
// file name. Listeners serve the bridges; Connect serves the emulator's external controller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bcsp_bridge {

enum class TransportKind { Pty, Unix, Tcp, Device };

struct TransportSpec {
  TransportKind kind = TransportKind::Pty;
  std::string path;  // Unix, Device
  std::string host;  // Tcp: the address to bind or connect to
  uint16_t port = 0;
  std::string Text() const;  // back in `scheme:address` form
};

struct TransportError {
  std::string message;  // one line
};

// Which forms the caller takes.
struct TransportForms {
  bool pty = false;
  bool device = false;
};

// Parses `text`; false with `error` filled when it is malformed or of a form not allowed.
bool ParseTransport(const std::string& text, const TransportForms& forms, TransportSpec* named,
                    TransportError* error);

// A listening Unix or TCP socket. A Unix listener removes a stale socket at its path first
// (one nobody is listening on; a live one is refused) and its own at destruction.
class Listener {
 public:
  static std::unique_ptr<Listener> Open(const TransportSpec& named, TransportError* error);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  // Where clients reach it: "unix:PATH" or "tcp:HOST:PORT" with the port actually bound.
  std::string Address() const { return address_; }
  // One pending client (blocking descriptor, close-on-exec), or -1 with `error` filled.
  int Accept(TransportError* error);

 private:
  Listener() = default;
  int fd_ = -1;
  std::string unlinkPath_;
  std::string address_;
};

// Opens a stream to a Unix or TCP server, or a device in raw mode (at `baud` when not 0).
// Returns a blocking, close-on-exec descriptor, or -1 with `error` filled.
int ConnectTransport(const TransportSpec& named, uint32_t baud, TransportError* error);

}  // namespace bcsp_bridge

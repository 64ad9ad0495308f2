// How bt_host reaches its controller: libbcsp on a serial line, or an H4 stream to
// `bcsp bridge`. Both hand over whole host packets, type byte first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace btvirt_e2e {

using Bytes = std::vector<uint8_t>;

class HostLink {
 public:
  virtual ~HostLink() = default;
  // False when the packet was refused (libbcsp: the link is down) or could not be written.
  virtual bool Send(const Bytes& packet) = 0;
  // The next packet from the controller, or none by `deadline`.
  virtual std::optional<Bytes> Next(std::chrono::steady_clock::time_point deadline) = 0;
};

// Opens `port` through libbcsp (waits for the link); none with `error` set.
std::unique_ptr<HostLink> OpenLibraryLink(const std::string& port, uint32_t baud,
                                          std::string* error);
// Connects to `bcsp bridge --h4 TRANSPORT`; none with `error` set.
std::unique_ptr<HostLink> OpenH4Link(const std::string& transport, std::string* error);

}  // namespace btvirt_e2e

// btsnoop captures of host packets (version 1, datalink 1002: H4, the packet-type byte first
// in every record), as Wireshark and the usual Bluetooth tools read them.
//
// File: "btsnoop\0", version (32-bit), datalink (32-bit), then records. Record: original
// length, included length, flags, cumulative drops (32-bit each), timestamp (64-bit,
// microseconds since midnight 1 January of year 0), then the packet. Every number is big
// endian. Flags: bit 0 direction (0 host to controller, 1 controller to host), bit 1 set for
// commands and events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace bcsp_tools {

constexpr uint32_t BTSNOOP_VERSION = 1;
constexpr uint32_t BTSNOOP_DATALINK_H4 = 1002;
constexpr uint32_t BTSNOOP_FLAG_RECEIVED = 0x01;
constexpr uint32_t BTSNOOP_FLAG_COMMAND_EVENT = 0x02;
// Microseconds from 0000-01-01 to 1970-01-01.
constexpr int64_t BTSNOOP_EPOCH_OFFSET_US = 0x00dcddb30f2f8000LL;

// Microseconds since the Unix epoch, now.
int64_t UnixMicrosNow();

// The flags of a record for host packet `h4` (type byte first) going the given way.
uint32_t BtsnoopFlags(bool received, const uint8_t* h4, size_t count);

// Appends records to a capture file. Write may be called from any thread.
class BtsnoopWriter {
 public:
  BtsnoopWriter() = default;
  ~BtsnoopWriter();
  BtsnoopWriter(const BtsnoopWriter&) = delete;
  BtsnoopWriter& operator=(const BtsnoopWriter&) = delete;

  // Creates (truncates) `path` and writes the file header. False with `error` set.
  bool Open(const std::string& path, std::string* error);
  // One host packet, type byte first; `unixMicros` is when it crossed the boundary.
  // False when the file is not open or the write failed.
  bool Write(bool received, const uint8_t* h4, size_t count, int64_t unixMicros);
  bool Close();  // flushes; false when a write or the close failed
  bool IsOpen() const { return file_ != nullptr; }

 private:
  std::mutex lock_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  int64_t lastMicros_ = INT64_MIN;
};

struct BtsnoopRecord {
  uint32_t originalLength = 0;
  uint32_t includedLength = 0;
  uint32_t flags = 0;
  uint32_t drops = 0;
  int64_t timestamp = 0;  // microseconds since year 0
  std::vector<uint8_t> data;
};

struct BtsnoopCapture {
  uint32_t version = 0;
  uint32_t datalink = 0;
  std::vector<BtsnoopRecord> records;
};

// Parses and validates a capture: the identification bytes, version 1, datalink 1002, whole
// records whose included length does not exceed the original one, and for H4 a known
// packet-type byte first with flags that agree with it. False with `error` set.
bool ParseBtsnoop(const std::vector<uint8_t>& bytes, BtsnoopCapture* capture, std::string* error);
bool ReadBtsnoop(const std::string& path, BtsnoopCapture* capture, std::string* error);

}  // namespace bcsp_tools

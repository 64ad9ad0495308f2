/*
 * Writes btsnoop captures of H4 packets and reads them back. Open, Write and Close hold one lock,
 * so records from several threads never interleave, and a null file pointer means that no capture
 * is open. Reading loads the file whole and hands it to a parser that works on bytes alone and
 * stops at the first record that breaks a rule.
 */
#include "btsnoop.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace bcsp_tools {

namespace {

constexpr char kMagic[8] = {'b', 't', 's', 'n', 'o', 'o', 'p', '\0'};
constexpr size_t kHeaderSize = 16;
constexpr size_t kRecordHeaderSize = 24;

// The highest byte goes out first: 1002 is 0x3ea and becomes 00 00 03 ea.
void Put32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void Put64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint32_t Get32(const uint8_t* in) {
  // Each byte is widened before its shift; promoted to a signed int instead, a byte of 0x80 or
  // more would be shifted into the sign bit.
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

uint64_t Get64(const uint8_t* in) {
  return (uint64_t{Get32(in)} << 32) | Get32(in + 4);
}

}  // namespace

int64_t UnixMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint32_t BtsnoopFlags(bool received, const uint8_t* h4, size_t count) {
  uint32_t flags = received ? BTSNOOP_FLAG_RECEIVED : 0;
  // A sent command gets flags 2, a received event 3 and received data of type 2 or 3 just 1. A
  // null or empty packet has no type byte to look at, so it gets the direction bit alone.
  if (h4 != nullptr && count > 0 && (h4[0] == 1 || h4[0] == 4)) {
    flags |= BTSNOOP_FLAG_COMMAND_EVENT;
  }
  return flags;
}

BtsnoopWriter::~BtsnoopWriter() {
  // The result is dropped here, so a caller that must know whether the capture was written in full
  // calls Close itself.
  Close();
}

bool BtsnoopWriter::Open(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> guard(lock_);
  // Replacing an open stream would leak it, so the running capture is left untouched.
  if (file_ != nullptr) {
    if (error != nullptr) *error = "capture already open";
    return false;
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    if (error != nullptr) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  failed_ = false;
  uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, sizeof kMagic);
  Put32(header + 8, BTSNOOP_VERSION);
  Put32(header + 12, BTSNOOP_DATALINK_H4);
  if (std::fwrite(header, 1, sizeof header, file_) != sizeof header) {
    if (error != nullptr) *error = "cannot write " + path + ": " + std::strerror(errno);
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

bool BtsnoopWriter::Write(bool received, const uint8_t* h4, size_t count, int64_t unixMicros) {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_ == nullptr || (h4 == nullptr && count != 0)) return false;
  // Host and transport threads capture concurrently and may reach the lock out of the order
  // of their clock readings (or the clock may step back): readers expect records in time
  // order, so a record never goes before the one written ahead of it.
  if (unixMicros < lastMicros_) unixMicros = lastMicros_;
  lastMicros_ = unixMicros;
  uint8_t record[kRecordHeaderSize];
  // Both lengths are equal because a packet is stored whole, never cut.
  Put32(record, static_cast<uint32_t>(count));
  Put32(record + 4, static_cast<uint32_t>(count));
  Put32(record + 8, BtsnoopFlags(received, h4, count));
  Put32(record + 12, 0);
  Put64(record + 16, static_cast<uint64_t>(unixMicros + BTSNOOP_EPOCH_OFFSET_US));
  bool ok = std::fwrite(record, 1, sizeof record, file_) == sizeof record &&
            (count == 0 || std::fwrite(h4, 1, count, file_) == count);
  // Flushed per record, so a capture cut short by a crash still holds what went before.
  ok = ok && std::fflush(file_) == 0;
  // Kept until the next Open, so Close still reports the loss when later records are written
  // without trouble.
  if (!ok) failed_ = true;
  return ok;
}

bool BtsnoopWriter::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_ == nullptr) return !failed_;
  // fclose stands first in the condition: the other way round, an earlier write failure would skip
  // it and leak the stream.
  bool ok = std::fclose(file_) == 0 && !failed_;
  file_ = nullptr;
  return ok;
}

// After a failure the capture still holds the records accepted before the bad one.
bool ParseBtsnoop(const std::vector<uint8_t>& bytes, BtsnoopCapture* capture, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (capture == nullptr) return fail("no capture record");
  *capture = BtsnoopCapture{};
  if (bytes.size() < kHeaderSize) return fail("shorter than a btsnoop header");
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return fail("not a btsnoop file");
  capture->version = Get32(bytes.data() + 8);
  capture->datalink = Get32(bytes.data() + 12);
  if (capture->version != BTSNOOP_VERSION) {
    return fail("unsupported version " + std::to_string(capture->version));
  }
  if (capture->datalink != BTSNOOP_DATALINK_H4) {
    return fail("datalink " + std::to_string(capture->datalink) + " is not H4 (1002)");
  }
  size_t at = kHeaderSize;
  // A header with no records is valid. With one 4-byte packet the file has 44 bytes: the position
  // goes from 16 to 40 past the record header, then to 44, where the loop ends.
  while (at < bytes.size()) {
    const std::string where = "record " + std::to_string(capture->records.size() + 1);
    if (bytes.size() - at < kRecordHeaderSize) return fail(where + ": truncated header");
    BtsnoopRecord r;
    const uint8_t* h = bytes.data() + at;
    r.originalLength = Get32(h);
    r.includedLength = Get32(h + 4);
    r.flags = Get32(h + 8);
    r.drops = Get32(h + 12);
    r.timestamp = static_cast<int64_t>(Get64(h + 16));
    at += kRecordHeaderSize;
    if (r.includedLength > r.originalLength) {
      return fail(where + ": included length exceeds original length");
    }
    // The length comes from the file, so it is checked before the copy, which would otherwise run
    // past the end. Subtracting cannot wrap, as the position never exceeds the size.
    if (bytes.size() - at < r.includedLength) return fail(where + ": truncated data");
    if (r.flags > (BTSNOOP_FLAG_RECEIVED | BTSNOOP_FLAG_COMMAND_EVENT)) {
      return fail(where + ": unknown flag bits");
    }
    r.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + r.includedLength));
    at += r.includedLength;
    // An empty record has no type byte, so its flags are not compared with one.
    if (!r.data.empty()) {
      const uint8_t type = r.data[0];
      if (type < 1 || type > 4) return fail(where + ": unknown H4 packet type");
      const bool commandOrEvent = type == 1 || type == 4;
      if (((r.flags & BTSNOOP_FLAG_COMMAND_EVENT) != 0) != commandOrEvent) {
        return fail(where + ": command/event flag disagrees with the packet type");
      }
      // Commands only go to the controller, events only come from it.
      const bool received = (r.flags & BTSNOOP_FLAG_RECEIVED) != 0;
      if ((type == 1 && received) || (type == 4 && !received)) {
        return fail(where + ": direction flag disagrees with the packet type");
      }
    }
    capture->records.push_back(std::move(r));
  }
  return true;
}

bool ReadBtsnoop(const std::string& path, BtsnoopCapture* capture, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (error != nullptr) *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  // fread returns 0 both at the end and on an error; only the stream can tell which, so it is
  // asked before being closed.
  const bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (readError) {
    if (error != nullptr) *error = "cannot read " + path;
    return false;
  }
  return ParseBtsnoop(bytes, capture, error);
}

}  // namespace bcsp_tools

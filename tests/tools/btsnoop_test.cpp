// btsnoop captures: the exact bytes written, and the reader's checks.
#include "btsnoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace bcsp_tools {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;

// Checks btsnoop captures from both ends: what BtsnoopWriter writes must match byte for byte, and
// the reader must return it or refuse a damaged copy. The fixture supplies a temporary path, which
// the writer fills and must close before Contents or ReadBtsnoop looks at it. The damage tests
// need no file: they alter or cut a 44-byte image in memory and pass it to ParseBtsnoop.
class BtsnoopFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this has to be a modifiable array, not a
    // pointer to a literal.
    char name[] = "/tmp/bcsp_btsnoop_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  Bytes Contents() const {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string path_;
};

TEST_F(BtsnoopFile, WritesHeaderAndRecordsByteForByte) {
  BtsnoopWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Open(path_, &error)) << error;
  const Bytes reset{0x01, 0x03, 0x0C, 0x00};
  const int64_t unixMicros = 1'700'000'000'123'456;  // 2023-11-14T22:13:20.123456Z
  ASSERT_TRUE(writer.Write(false, reset.data(), reset.size(), unixMicros));
  ASSERT_TRUE(writer.Close());

  Bytes file = Contents();
  // 16 bytes of file header, 24 of record header, 4 of packet. A wrong size ends the test here,
  // because the slices below would run past a shorter file.
  ASSERT_EQ(file.size(), 16u + 24 + 4);
  EXPECT_THAT(
      Bytes(file.begin(), file.begin() + 16),
      ElementsAreArray(Bytes{'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA}));
  // Lengths 4 and 4, flags 2 (to the controller, a command), no drops, then the time:
  // 1700000000123456 + 0x00dcddb30f2f8000 = 0x00E2E7D7274FA240.
  EXPECT_THAT(Bytes(file.begin() + 16, file.end()),
              ElementsAreArray(Bytes{0,    0,    0,    4,    0,    0,    0,    4,    0,    0,
                                     0,    2,    0,    0,    0,    0,    0x00, 0xE2, 0xE7, 0xD7,
                                     0x27, 0x4F, 0xA2, 0x40, 0x01, 0x03, 0x0C, 0x00}));
}

TEST_F(BtsnoopFile, ReaderReturnsWhatTheWriterWrote) {
  struct Packet {
    bool received;
    Bytes h4;
    uint32_t flags;
  };
  // One packet of each H4 type. Flag bit 0 means received and bit 1 command or event, so the event
  // has 1 + 2 = 3, the sent ACL packet 0 and the received SCO packet 1.
  const std::vector<Packet> packets{
      {false, {0x01, 0x09, 0x10, 0x00}, 2},
      {true, {0x04, 0x0E, 0x04, 0x01, 0x09, 0x10, 0x00}, 3},
      {false, {0x02, 0x01, 0x20, 0x01, 0x00, 0xAA}, 0},
      {true, {0x03, 0x02, 0x00, 0x01, 0x55}, 1},
  };
  BtsnoopWriter writer;
  ASSERT_TRUE(writer.Open(path_, nullptr));
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_TRUE(writer.Write(packets[i].received, packets[i].h4.data(), packets[i].h4.size(),
                             static_cast<int64_t>(1000 * i)));
  }
  ASSERT_TRUE(writer.Close());

  BtsnoopCapture capture;
  std::string error;
  ASSERT_TRUE(ReadBtsnoop(path_, &capture, &error)) << error;
  EXPECT_EQ(capture.version, 1u);
  EXPECT_EQ(capture.datalink, 1002u);
  ASSERT_EQ(capture.records.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const BtsnoopRecord& r = capture.records[i];
    EXPECT_EQ(r.flags, packets[i].flags);
    EXPECT_EQ(r.originalLength, packets[i].h4.size());
    EXPECT_EQ(r.includedLength, packets[i].h4.size());
    // The reader returns the stored time with the epoch offset still added: packet 2 reads as 2000
    // plus the offset.
    EXPECT_EQ(r.timestamp, static_cast<int64_t>(1000 * i) + BTSNOOP_EPOCH_OFFSET_US);
    EXPECT_EQ(r.data, packets[i].h4);
  }
}

// The damage table depends on these offsets: the version ends at byte 11, the datalink at 15, the
// original length at 19, the included length at 23 and the flags at 27; the packet starts at 40.
Bytes ValidFile() {
  return {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA, 0, 0, 0, 4, 0,    0,
          0,   4,   0,   0,   0,   2,   0,   0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 1, 3, 0x0C, 0};
}

struct Damage {
  const char* name;
  size_t at;  // byte to change, or the size to cut to when `cut`
  uint8_t value;
  bool cut;
};
void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

class BtsnoopReader : public ::testing::TestWithParam<Damage> {};

// Guards RejectsDamage: if the base image were refused, every damage case would pass for the wrong
// reason.
TEST(BtsnoopReaderOk, AcceptsTheUndamagedFile) {
  BtsnoopCapture capture;
  std::string error;
  EXPECT_TRUE(ParseBtsnoop(ValidFile(), &capture, &error)) << error;
  EXPECT_EQ(capture.records.size(), 1u);
}

TEST_P(BtsnoopReader, RejectsDamage) {
  Bytes file = ValidFile();
  if (GetParam().cut) {
    file.resize(GetParam().at);
  } else {
    file[GetParam().at] = GetParam().value;
  }
  BtsnoopCapture capture;
  std::string error;
  EXPECT_FALSE(ParseBtsnoop(file, &capture, &error));
  EXPECT_FALSE(error.empty());
}

// Byte 23 set to 5 claims more included bytes than the original 4. The cuts at 10, 30 and 42 end
// inside the version, inside the record header and two bytes into the packet.
INSTANTIATE_TEST_SUITE_P(Files, BtsnoopReader,
                         ::testing::Values(Damage{"Magic", 0, 'B', false},
                                           Damage{"Version", 11, 2, false},
                                           Damage{"Datalink", 15, 0xE9, false},
                                           Damage{"IncludedOverOriginal", 23, 5, false},
                                           Damage{"UnknownFlag", 27, 6, false},
                                           Damage{"CommandMarkedAsData", 27, 0, false},
                                           Damage{"CommandFromTheController", 27, 3, false},
                                           Damage{"UnknownPacketType", 40, 9, false},
                                           Damage{"TruncatedHeader", 10, 0, true},
                                           Damage{"TruncatedRecordHeader", 30, 0, true},
                                           Damage{"TruncatedData", 42, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bcsp_tools

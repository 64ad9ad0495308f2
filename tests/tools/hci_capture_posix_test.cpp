// The decoder against a real session: a btvirt capture (data/btvirt_session.btsnoop, made by
// data/make_btvirt_capture.sh) and Wireshark's own reading of it (btvirt_session.tshark.tsv).
// Every packet must be named, and every status, address, handle, company and name Wireshark
// finds must be in the decoder's text where its layout puts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "btsnoop.h"
#include "hci_decode.h"
#include "psr_file.h"

namespace bcsp_tools {
namespace {

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t'))
    fields.push_back(field);
  // getline yields no field after a final tab, so an empty last column would vanish and the row
  // would fail the width check. "a\tb\t" gives "a" and "b" in the loop, and this adds the third,
  // empty field.
  if (!line.empty() && line.back() == '\t') fields.push_back("");
  return fields;
}

std::string Upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The format must consume exactly one unsigned. Text past 31 characters would be cut by snprintf.
std::string Hex(const char* format, unsigned value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

TEST(HciCapture, DecoderAgreesWithWiresharkOnABtvirtSession) {
  BtsnoopCapture capture;
  std::string error;
  ASSERT_TRUE(ReadBtsnoop(BCSP_TOOLS_DATA "/btvirt_session.btsnoop", &capture, &error)) << error;
  std::ifstream tsv(BCSP_TOOLS_DATA "/btvirt_session.tshark.tsv");
  std::string line;
  ASSERT_TRUE(std::getline(tsv, line));
  // The header row fixes the column count; data rows are then read by position, f[0] to f[8].
  const std::vector<std::string> header = Split(line);
  ASSERT_EQ(header.size(), 10u) << line;
  size_t rows = 0;
  std::set<std::string> kinds;
  while (std::getline(tsv, line)) {
    const std::vector<std::string> f = Split(line);
    ASSERT_EQ(f.size(), header.size()) << line;
    // Frame numbers in the table start at 1 and records at 0, so frame 1 is records[0].
    const size_t index = std::stoul(f[0]) - 1;
    ASSERT_LT(index, capture.records.size());
    const std::vector<uint8_t>& data = capture.records[index].data;
    // Guards the reads below: data[0] picks the branch, and the decoders get what follows that
    // type byte.
    ASSERT_GE(data.size(), 3u);
    ++rows;
    std::string text;
    if (data[0] == 1) {
      const unsigned opcode = static_cast<unsigned>(std::stoul(f[1], nullptr, 16));
      const char* name = HciValueName("command", static_cast<uint16_t>(opcode));
      ASSERT_NE(name, nullptr) << f[1];
      text = DecodeCommand(data.data() + 1, data.size() - 1);
      // The opcode is shown as its top six bits and its low ten: 0x0405 must read "(0x01|0x0005)
      // plen ".
      EXPECT_THAT(text, ::testing::StartsWith(std::string(name) + Hex(" (0x%02x|", opcode >> 10) +
                                              Hex("0x%04x) plen ", opcode & 0x3FF)));
      kinds.insert(name);
    } else {
      ASSERT_EQ(data[0], 4);
      const unsigned code = static_cast<unsigned>(std::stoul(f[2], nullptr, 16));
      const char* name = HciValueName("event", static_cast<uint16_t>(code));
      ASSERT_NE(name, nullptr) << f[2];
      text = DecodeEvent(data.data() + 1, data.size() - 1).text;
      EXPECT_THAT(text, ::testing::StartsWith(name + Hex(" (0x%02x) plen ", code)));
      kinds.insert(name);
      if (!f[3].empty()) {
        const char* sub =
            HciValueName("le_subevent", static_cast<uint16_t>(std::stoul(f[3], nullptr, 16)));
        ASSERT_NE(sub, nullptr) << f[3];
        // f[3] is compared as written in the table, so the decoder must print the subevent code
        // with the same digits and case.
        EXPECT_THAT(text, ::testing::HasSubstr(std::string(": ") + sub + " (" + f[3] + ")"));
        kinds.insert(sub);
      }
    }
    // Placed after decoding so that a failure in any check below shows the frame and its full
    // text.
    SCOPED_TRACE("frame " + f[0] + ": " + text);
    // A column is empty when the packet has no such field. Skipping it also keeps stoul from
    // throwing on an empty string.
    if (!f[4].empty()) {
      const auto status = static_cast<uint8_t>(std::stoul(f[4], nullptr, 16));
      EXPECT_THAT(text, ::testing::HasSubstr(Hex("status 0x%02X (", status) + StatusName(status)));
    }
    if (!f[5].empty()) {
      EXPECT_THAT(text, ::testing::HasSubstr(" " + Upper(f[5])));
    }
    if (!f[6].empty()) {
      EXPECT_THAT(text, ::testing::HasSubstr(Hex("handle 0x%04X", std::stoul(f[6], nullptr, 16))));
    }
    if (!f[7].empty()) {
      const auto id = static_cast<uint16_t>(std::stoul(f[7], nullptr, 16));
      // Must stop the test on null, because the name is appended to a std::string next.
      ASSERT_NE(HciValueName("company", id), nullptr);
      EXPECT_THAT(text, ::testing::HasSubstr(Hex("manufacturer 0x%04X (", id) +
                                             HciValueName("company", id) + ")"));
    }
    if (!f[8].empty()) {
      EXPECT_THAT(text, ::testing::HasSubstr("remote name \"" + EscapeText(f[8], 248) + "\""));
      // A raw escape character from a remote name must not reach the text; EscapeText gives the
      // expected form above.
      EXPECT_EQ(text.find('\x1B'), std::string::npos);
    }
    // Every packet of the session has a layout: nothing is left as bare hex.
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Unknown")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("parameters ")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("(short)")));
  }
  // The loop proves that each row has a record; equal counts also catch a record that has no row.
  EXPECT_EQ(rows, capture.records.size());
  // The checks above pass for whatever packets are present, so a capture lacking these kinds would
  // otherwise test less without failing.
  for (const char* kind : {"Create Connection", "Connect Complete", "Disconnect Complete",
                           "Inquiry Result", "LE Advertising Report", "LE Connection Complete",
                           "Remote Name Request Complete", "Read Local Name"}) {
    EXPECT_EQ(kinds.count(kind), 1u) << kind;
  }
}

}  // namespace
}  // namespace bcsp_tools

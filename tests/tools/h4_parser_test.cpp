// The H4 parser: whole packets whatever the read sizes, faults reported and framing kept.
#include "h4_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace bcsp_bridge {
namespace {

using Bytes = std::vector<uint8_t>;

// What the parser reported, in order: a packet as its bytes, a fault as a short tag.
struct Log {
  std::vector<std::string> items;
  H4Parser::Handler Handler() {
    return [this](const H4Result& r) {
      if (r.outcome == H4Outcome::Packet) {
        items.push_back(Hex(Bytes(r.bytes, r.bytes + r.size)));
      } else if (r.outcome == H4Outcome::BadType) {
        items.push_back("bad-type:" + std::to_string(r.type));
      } else {
        items.push_back("oversize:" + std::to_string(r.type) + ":" + std::to_string(r.length));
      }
      return true;
    };
  }
  static std::string Hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (uint8_t x : b) {
      std::snprintf(t, sizeof t, "%02x", x);
      s += t;
    }
    return s;
  }
};

Bytes Acl(uint16_t size, uint8_t seed) {
  Bytes p{H4_ACL, 0x2A, 0x20, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8)};
  for (uint16_t i = 0; i < size; ++i)
    p.push_back(static_cast<uint8_t>(seed + i));
  return p;
}

// A capture of a session: commands, events, ACL of several sizes (zero-length too), SCO.
Bytes Capture(std::vector<Bytes>* packets) {
  packets->clear();
  packets->push_back({H4_COMMAND, 0x03, 0x0C, 0x00});
  packets->push_back({H4_EVENT, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
  packets->push_back({H4_COMMAND, 0x05, 0x04, 0x0D, 1, 2, 3, 4, 5, 6, 0x18, 0xCC, 1, 0, 0, 0, 0});
  packets->push_back(Acl(0, 0));
  packets->push_back(Acl(1, 7));
  packets->push_back(Acl(192, 9));
  packets->push_back(Acl(1021, 3));
  packets->push_back({H4_SCO, 0x01, 0x00, 0x03, 0xAA, 0xBB, 0xCC});
  packets->push_back({H4_EVENT, 0x13, 0x05, 0x01, 0x2A, 0x00, 0x01, 0x00});
  Bytes event{H4_EVENT, 0xFF, 0xFF};
  event.resize(3 + 255, 0x5A);  // the largest event
  packets->push_back(event);
  Bytes stream;
  for (const Bytes& p : *packets)
    stream.insert(stream.end(), p.begin(), p.end());
  return stream;
}

TEST(H4Parser, GivesTheSamePacketsWhateverTheReadSizes) {
  std::vector<Bytes> packets;
  const Bytes stream = Capture(&packets);
  std::vector<std::string> expected;
  for (const Bytes& p : packets)
    expected.push_back(Log::Hex(p));

  std::mt19937 random(15);
  for (int run = 0; run < 200; ++run) {
    H4Parser parser;
    Log log;
    // Chunks of 1 byte up to a few packets, chosen at random; run 0 byte by byte.
    const int most = run == 0 ? 1 : 1 + static_cast<int>(random() % 1500);
    for (size_t at = 0; at < stream.size();) {
      const size_t n = std::min<size_t>(stream.size() - at, 1 + random() % most);
      ASSERT_TRUE(parser.Feed(stream.data() + at, n, log.Handler()));
      at += n;
    }
    ASSERT_EQ(log.items, expected) << "run " << run;
    EXPECT_TRUE(parser.Idle());
  }
}

struct FaultCase {
  const char* name;
  Bytes input;
  std::vector<std::string> expected;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class H4ParserFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(H4ParserFaults, ReportsTheFaultAndKeepsTheFraming) {
  const FaultCase& c = GetParam();
  // Whole, and byte by byte: the same report.
  for (size_t chunk : {c.input.size(), size_t{1}}) {
    H4Parser parser(1021);
    Log log;
    for (size_t at = 0; at < c.input.size(); at += chunk) {
      parser.Feed(c.input.data() + at, std::min(chunk, c.input.size() - at), log.Handler());
    }
    EXPECT_EQ(log.items, c.expected) << "chunk " << chunk;
  }
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H4ParserFaults,
    ::testing::Values(
        FaultCase{"ZeroTypeByte", {0x00, 0x01, 0x03, 0x0C, 0x00}, {"bad-type:0", "01030c00"}},
        // 0x05 (ISO) and 0xFF (vendor) are not H4 types this bridge carries: one byte each.
        FaultCase{"IsoAndVendorTypes",
                  {0x05, 0xFF, 0x04, 0x0E, 0x01, 0x00},
                  {"bad-type:5", "bad-type:255", "040e0100"}},
        // An ACL length past the limit: exactly its bytes are skipped, and what follows is
        // parsed from its own type byte.
        FaultCase{"OversizeAclSkipsItsPayload",
                  Join({Acl(1022, 1), {0x04, 0x0E, 0x01, 0x00}}),
                  {"oversize:2:1022", "040e0100"}},
        FaultCase{"AclAtTheLimit", Acl(1021 - 4, 0), {Log::Hex(Acl(1021 - 4, 0))}},
        FaultCase{"OneByteOverTheLimit", Acl(1021 - 3, 0), {"oversize:2:1018"}},
        // A length whose payload never comes: nothing is reported and nothing invented.
        FaultCase{"TruncatedPacket", {0x02, 0x01, 0x00, 0x10, 0x00, 1, 2, 3}, {}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST(H4Parser, AHandlerThatStopsDropsTheRestAndStartsOver) {
  H4Parser parser;
  std::vector<uint8_t> types;
  const Bytes stream{0x07, 0x01, 0x03, 0x0C, 0x00, 0x04, 0x0E, 0x01, 0x00};
  // The bridge closes the client at the first fault: nothing after it is delivered.
  EXPECT_FALSE(parser.Feed(stream.data(), stream.size(), [&](const H4Result& r) {
    types.push_back(r.type);
    return r.outcome == H4Outcome::Packet;
  }));
  EXPECT_EQ(types, (std::vector<uint8_t>{0x07}));
  EXPECT_TRUE(parser.Idle());
  // Stopping half-way through a packet's bytes leaves nothing behind for the next client.
  const Bytes half{0x02, 0x01, 0x00};
  parser.Feed(half.data(), half.size(), [](const H4Result&) { return true; });
  EXPECT_FALSE(parser.Idle());
  parser.Reset();
  Log log;
  const Bytes next{0x04, 0x0E, 0x01, 0x00};
  parser.Feed(next.data(), next.size(), log.Handler());
  EXPECT_THAT(log.items, ::testing::ElementsAre("040e0100"));
}

TEST(H4Parser, AHandlerMayResetTheParserFromInside) {
  H4Parser parser;
  Log log;
  const Bytes stream{0x04, 0x0E, 0x01, 0x00, 0x04, 0x0F, 0x01, 0x00};
  auto inner = log.Handler();
  parser.Feed(stream.data(), stream.size(), [&](const H4Result& r) {
    parser.Reset();  // as a handler that closes and reopens the stream would
    return inner(r);
  });
  EXPECT_THAT(log.items, ::testing::ElementsAre("040e0100", "040f0100"));
}

TEST(H4Parser, DescribesFaultsOnOneLine) {
  EXPECT_EQ(DescribeH4Fault({H4Outcome::BadType, 0x07, 0, nullptr, 0}), "bad H4 packet type 0x07");
  EXPECT_EQ(DescribeH4Fault({H4Outcome::Oversize, 2, 5000, nullptr, 0}),
            "H4 packet of type 2 with length 5000, past the limit");
}

}  // namespace
}  // namespace bcsp_bridge

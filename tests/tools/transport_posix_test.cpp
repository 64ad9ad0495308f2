// Transport names, listeners and the per-direction writer on real sockets.
#include "transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "forwarder.h"
#include "vhci.h"

namespace bcsp_bridge {
namespace {

// Runs the transport code against real kernel objects instead of mocks. Names are parsed into a
// TransportSpec, which Listener::Open and ConnectTransport then turn into sockets. The writer
// tests push packets into one end of a socket pair and look at the other end, and the handshake
// tests play the kernel by writing its answer beforehand. A writer is started before it is
// attached, and the tests close the descriptors themselves.
struct ParseCase {
  std::string text;
  bool ok;
  TransportKind kind;
  std::string where;  // path, or host:port
};

TEST(TransportNames, ParseEveryFormAndRefuseTheRest) {
  const TransportForms all{true, true};
  // The refused forms sit next to limits: 65536 is one above the largest port, and a path of 201
  // characters does not fit the sun_path of a Unix socket address.
  const std::vector<ParseCase> cases{
      {"pty", true, TransportKind::Pty, ""},
      {"unix:/tmp/x", true, TransportKind::Unix, "/tmp/x"},
      {"tcp:127.0.0.1:0", true, TransportKind::Tcp, "127.0.0.1:0"},
      {"tcp:localhost:4545", true, TransportKind::Tcp, "localhost:4545"},
      {"tcp:4545", true, TransportKind::Tcp, "127.0.0.1:4545"},  // loopback by default
      {"tcp::4545", true, TransportKind::Tcp, "127.0.0.1:4545"},
      {"tcp:[::1]:80", true, TransportKind::Tcp, "::1:80"},
      {"tcp:0.0.0.0:65535", true, TransportKind::Tcp, "0.0.0.0:65535"},
      {"/dev/ttyUSB0", true, TransportKind::Device, "/dev/ttyUSB0"},
      {"./serial", true, TransportKind::Device, "./serial"},
      {"tcp:host:65536", false, {}, ""},
      {"tcp:host:", false, {}, ""},
      {"tcp:host:12x", false, {}, ""},
      {"tcp:::1:80", false, {}, ""},  // IPv6 without brackets
      {"unix:", false, {}, ""},
      {"unix:/" + std::string(200, 'a'), false, {}, ""},
      {"udp:1.2.3.4:5", false, {}, ""},
      {"ttyUSB0", false, {}, ""},
      {"", false, {}, ""},
      {"PTY", false, {}, ""},
  };
  for (const ParseCase& c : cases) {
    // Both are created anew for each case, so a field left from the previous name cannot make this
    // one pass.
    TransportSpec named;
    TransportError error;
    ASSERT_EQ(ParseTransport(c.text, all, &named, &error), c.ok) << c.text << ": " << error.message;
    if (!c.ok) {
      EXPECT_FALSE(error.message.empty()) << c.text;
      // A message has to stay on one line, whatever name was refused.
      EXPECT_EQ(error.message.find('\n'), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(named.kind, c.kind) << c.text;
    // The host is kept without brackets, so "tcp:[::1]:80" is compared as "::1" + ":80" =
    // "::1:80".
    const std::string where = named.kind == TransportKind::Tcp
                                  ? named.host + ":" + std::to_string(named.port)
                                  : named.path;
    EXPECT_EQ(where, c.where) << c.text;
  }
}

// The first flag admits "pty" and the second admits device paths. Unix sockets are accepted
// without either being set.
TEST(TransportNames, FormsNotOfferedAreRefused) {
  TransportSpec named;
  TransportError error;
  EXPECT_FALSE(ParseTransport("pty", TransportForms{false, true}, &named, &error));
  EXPECT_FALSE(ParseTransport("/dev/ttyS0", TransportForms{true, false}, &named, &error));
  EXPECT_TRUE(ParseTransport("unix:/a", TransportForms{}, &named, &error));
}

// The process id keeps test runs at the same time apart, and the name keeps the tests of one run
// apart.
std::string TempSocketPath(const char* name) {
  return "/tmp/bcsp_bridge_test_" + std::to_string(getpid()) + "_" + name;
}

TEST(TransportListener, UnixReplacesAStaleSocketRefusesALiveOneAndCleansUp) {
  const std::string path = TempSocketPath("unix");
  TransportSpec named;
  TransportError error;
  ASSERT_TRUE(ParseTransport("unix:" + path, {}, &named, &error));
  {
    // A socket left behind by a server that died: bound, never listening, closed.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Closing a bound Unix socket does not remove its file, and a new bind to an existing path
    // fails. Open therefore has to detect and remove this leftover.
    close(stale);
  }
  auto listener = Listener::Open(named, &error);
  ASSERT_NE(listener, nullptr) << error.message;
  EXPECT_EQ(listener->Address(), "unix:" + path);
  // The connection waits in the listener's backlog, so connecting can finish before Accept is
  // called and one thread can play both sides.
  int client = ConnectTransport(named, 0, &error);
  ASSERT_GE(client, 0) << error.message;
  int served = listener->Accept(&error);
  ASSERT_GE(served, 0) << error.message;
  // The length is given explicitly because the data ends in a zero byte, which a string function
  // would leave out.
  ASSERT_EQ(write(client, "\x04\x0e\x01\x00", 4), 4);
  char got[4];
  ASSERT_EQ(read(served, got, 4), 4);
  EXPECT_EQ(std::memcmp(got, "\x04\x0e\x01\x00", 4), 0);
  close(client);
  close(served);
  // A second server on the same path is refused while the first one lives.
  EXPECT_EQ(Listener::Open(named, &error), nullptr);
  EXPECT_NE(error.message.find("in use"), std::string::npos) << error.message;
  // Destroying the listener has to remove the socket file; lstat then checks the path itself
  // without following a link.
  listener.reset();
  struct stat st {};
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file was left behind";
}

TEST(TransportListener, UnixRefusesAPathThatIsNoSocket) {
  const std::string path = TempSocketPath("file");
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  TransportSpec named;
  TransportError error;
  ASSERT_TRUE(ParseTransport("unix:" + path, {}, &named, &error));
  EXPECT_EQ(Listener::Open(named, &error), nullptr);
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << "a file that is no socket must never be removed";
  // The refused Open leaves the file in place, so the test has to remove it.
  unlink(path.c_str());
}

TEST(TransportListener, TcpPortZeroReportsTheBoundPortOnLoopback) {
  TransportSpec named;
  TransportError error;
  // Port 0 lets the kernel choose a free port, so the test cannot collide with a service already
  // running. The real number is known only after the bind.
  ASSERT_TRUE(ParseTransport("tcp:127.0.0.1:0", {}, &named, &error));
  auto listener = Listener::Open(named, &error);
  ASSERT_NE(listener, nullptr) << error.message;
  const std::string address = listener->Address();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(address.rfind("tcp:127.0.0.1:", 0), 0u) << address;
  EXPECT_NE(address, "tcp:127.0.0.1:0");
  TransportSpec back;
  // The reported address is itself a valid transport name, so it can be handed to a client as it
  // is.
  ASSERT_TRUE(ParseTransport(address, {}, &back, &error));
  EXPECT_NE(back.port, 0);
  int client = ConnectTransport(back, 0, &error);
  ASSERT_GE(client, 0) << error.message;
  int served = listener->Accept(&error);
  EXPECT_GE(served, 0) << error.message;
  close(client);
  close(served);
}

TEST(TransportConnect, ReportsWhyItFailed) {
  TransportSpec named;
  TransportError error;
  ASSERT_TRUE(ParseTransport("unix:" + TempSocketPath("absent"), {}, &named, &error));
  // Failure is a negative descriptor plus a message. The wording tells the cases apart: "cannot
  // connect" for a socket, "cannot open" for a device.
  EXPECT_LT(ConnectTransport(named, 0, &error), 0);
  EXPECT_NE(error.message.find("cannot connect"), std::string::npos) << error.message;
  ASSERT_TRUE(ParseTransport("/nonexistent/tty", {false, true}, &named, &error));
  EXPECT_LT(ConnectTransport(named, 0, &error), 0);
  EXPECT_NE(error.message.find("cannot open"), std::string::npos) << error.message;
}

// Reads what arrives on `fd` until `count` bytes came or 3 s passed.
std::vector<uint8_t> ReadAtLeast(int fd, size_t count) {
  std::vector<uint8_t> got;
  uint8_t buffer[8192];
  // The 3 s limit applies to each wait, so data that trickles in extends the total. The result may
  // be longer than count, because a read takes whatever is there.
  while (got.size() < count) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, 3000) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    // At end of file or on an error the bytes so far are returned, so the caller's comparison
    // fails instead of hanging.
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

TEST(PacketWriter, WritesWholePacketsInOrderAndCountsThem) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  PacketWriter writer;
  writer.Start();
  const uint8_t none[] = {4, 0x0E, 0};
  // This refused packet is the single one counted as dropped at the end of the test.
  EXPECT_FALSE(writer.Push(none, sizeof none));  // nothing attached: dropped
  writer.Attach(pair[0]);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 50; ++i) {
    std::vector<uint8_t> p{2, 0x2A, 0x20, static_cast<uint8_t>(i), 0};
    // Sizes run from 5 to 54 bytes, so each packet differs in length and content and a swap or
    // merge would show. For i = 3 the packet is 02 2A 20 03 00 03 03 03.
    p.resize(5 + i, static_cast<uint8_t>(i));
    sent.push_back(p);
    ASSERT_TRUE(writer.Push(p.data(), p.size()));
  }
  // A packet socket shows the write boundaries: one packet per write.
  for (const auto& p : sent) {
    uint8_t buffer[256];
    pollfd in{pair[1], POLLIN, 0};
    // The time limit turns a lost packet into a failure rather than a read that blocks for good.
    ASSERT_GT(poll(&in, 1, 3000), 0);
    ssize_t n = read(pair[1], buffer, sizeof buffer);
    ASSERT_EQ(n, static_cast<ssize_t>(p.size()));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + n), p);
  }
  // All fifty packets have been read by now, so Detach has none left to drop.
  writer.Detach();
  const DirectionStats s = writer.Stats();
  EXPECT_EQ(s.packets, 50u);
  EXPECT_EQ(s.dropped, 1u);
  writer.Stop();
  close(pair[0]);
  close(pair[1]);
}

TEST(PacketWriter, DetachReturnsWhileTheReaderIsStuck) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  PacketWriter writer(100000);
  writer.Start();
  writer.Attach(pair[0]);
  std::vector<uint8_t> big(4000, 0x55);
  big[0] = 2;
  // This offers 1000 * 4000 = 4,000,000 bytes to a socket that nobody reads. The result of Push is
  // ignored because some packets are expected to be dropped.
  for (int i = 0; i < 1000; ++i)
    writer.Push(big.data(), big.size());  // far more than the socket buffer holds
  writer.Detach();                        // nobody reads pair[1]; must not hang
  const DirectionStats s = writer.Stats();
  EXPECT_LT(s.packets, 1000u);
  // Each pushed packet must be counted exactly once, as written or as dropped, including those
  // still waiting when Detach is called.
  EXPECT_EQ(s.packets + s.dropped, 1000u);
  writer.Stop();
  close(pair[0]);
  close(pair[1]);
}

TEST(PacketWriter, AReaderThatWentAwayIsReportedAsFailed) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  PacketWriter writer;
  writer.Start();
  writer.Attach(pair[0]);
  // The peer is closed before the push, so the write is certain to meet a broken connection.
  close(pair[1]);
  const uint8_t p[] = {4, 0x0E, 0};
  // With SIGPIPE at its default, which kills: a socket reader gone is a failed write only.
  signal(SIGPIPE, SIG_DFL);
  writer.Push(p, sizeof p);
  // Push does not report the failed write, so the test polls for it, at most 300 * 10 ms = 3 s.
  for (int i = 0; i < 300 && !writer.Failed(); ++i)
    usleep(10000);
  EXPECT_TRUE(writer.Failed());
  writer.Stop();
  close(pair[0]);
}

TEST(VhciHandshake, AnswersTheIndexAndKeepsWhatFollows) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The kernel's side, already written: answer with index 0x0102, then an HCI_Reset at once.
  const uint8_t answer[] = {0xFF, 0x00, 0x02, 0x01, 0x01, 0x03, 0x0C, 0x00};
  // The socket buffer holds the answer until the handshake reads it, so no second thread is
  // needed. The index bytes 02 01 are low byte first, hence 0x0102.
  ASSERT_EQ(write(pair[1], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  uint16_t index = 0;
  std::vector<uint8_t> rest;
  std::string error;
  ASSERT_TRUE(VhciCreateController(pair[0], VHCI_PRIMARY, 1000, &index, &rest, &error)) << error;
  EXPECT_EQ(index, 0x0102);
  // One read may take in more than the four bytes of the answer. What follows has left the stream
  // by then, so it must be handed back or the first command would be lost.
  EXPECT_EQ(rest, (std::vector<uint8_t>{0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(ReadAtLeast(pair[1], 2), (std::vector<uint8_t>{0xFF, 0x00}));
  close(pair[0]);
  close(pair[1]);
}

TEST(VhciHandshake, RefusesAWrongAnswerAndSilence) {
  // The first answer has 01 where 00 is expected, the second is an ordinary event packet, and the
  // empty one stands for silence.
  for (const std::vector<uint8_t>& answer :
       {std::vector<uint8_t>{0xFF, 0x01, 0x00, 0x00}, std::vector<uint8_t>{0x04, 0x0E, 0x01, 0x00},
        std::vector<uint8_t>{}}) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    if (!answer.empty()) {
      ASSERT_EQ(write(pair[1], answer.data(), answer.size()), 4);
    }
    uint16_t index = 0;
    std::vector<uint8_t> rest;
    std::string error;
    // The other end stays open, so in the silent case no end of file arrives and only the time
    // limit can end the call.
    EXPECT_FALSE(VhciCreateController(pair[0], VHCI_PRIMARY, 100, &index, &rest, &error));
    EXPECT_FALSE(error.empty());
    close(pair[0]);
    close(pair[1]);
  }
}

}  // namespace
}  // namespace bcsp_bridge

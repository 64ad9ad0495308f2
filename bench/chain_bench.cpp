// Throughput through the whole chain, beside the BCSP link alone:
//
//   host -> BCSP -> emulator -> btvirt -> radio -> btvirt -> emulator -> BCSP -> host
//
// The chain runs as separate processes (btvirt -s, two `bcsp emulate --controller`, two
// bt_host), each host sending ACL packets of mixed sizes up to btvirt's buffer size while
// taking the peer's, both ways at once, paced by the controller's buffer count. The link
// alone is libbcsp in this process against the emulator's loopback on a pseudo-terminal, one
// packet outstanding (as btvirt's single ACL buffer allows) and eight. Last, a BLE GATT session
// between two npm host stacks (noble, bleno) through two bridges, clean and with faults:
// notifications per second and bytes per second. Prints figures only.
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "bcsp/bcsp.h"
#include "emulator.h"
#include "fixtures/child_process.h"
#include "fixtures/unix_socket.h"
#include "pty.h"

namespace {

using bcsp_test::ChildProcess;
using bcsp_test::UnixSocketAccepts;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Chain unlinks this path before it starts its own server, so main first checks that nothing
// accepts here. Within a run it is the sign that the server is ready and the address both
// emulators connect to.
constexpr char kBredr[] = "/tmp/bt-server-bredr";

// Takes the first line the script prints as the path; the environment variable wins over the
// built-in script. An empty result covers every failure: no shell, no output, or a path that is
// not executable.
std::string FindBtvirt() {
  const char* env = std::getenv("BCSP_BTVIRT_SH");
  const std::string script = env != nullptr ? env : BCSP_DEFAULT_BTVIRT_SH;
  FILE* out = popen(("bash '" + script + "' 2>/dev/null").c_str(), "r");
  if (out == nullptr) return "";
  std::array<char, 512> buffer{};
  std::string path = fgets(buffer.data(), buffer.size(), out) != nullptr ? buffer.data() : "";
  pclose(out);
  // fgets keeps the line's newline, and access would look for a file whose name ends in it.
  while (!path.empty() && path.back() == '\n')
    path.pop_back();
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

// ---- the BCSP link alone ---------------------------------------------------------------

std::mutex gLock;
// OnData signals this after each counted packet; LinkAlone waits on it with gLock held.
std::condition_variable gChanged;
// Both are guarded by gLock.
uint64_t gAclIn = 0, gAclBytesIn = 0;

// Owns the packet it is handed, so it reads what it needs first and frees it on both paths.
int32_t OnData(uintptr_t, PacketBuffer* packet) {
  // 2 is the H4 type byte for ACL data; packets of other types are dropped uncounted.
  const bool acl = packet->length > 0 && packet->storage[packet->offset] == 2;
  // The five bytes left out are the type byte and the 4-byte ACL header, so a 9-byte packet counts
  // as 4.
  const uint64_t bytes = packet->length > 5 ? packet->length - 5u : 0;
  std::free(packet);
  if (!acl) return 0;
  std::lock_guard<std::mutex> guard(gLock);
  gAclIn++;
  gAclBytesIn += bytes;
  gChanged.notify_all();
  return 0;
}

// The buffer stays this function's own and is freed whether or not the library took the packet.
// False means it was refused.
bool SendAcl(uint16_t size) {
  auto* p = static_cast<PacketBuffer*>(std::malloc(sizeof(PacketBuffer) + 5 + size));
  p->length = static_cast<uint16_t>(5 + size);
  p->offset = 0;
  // Handle, flags and length go low byte first: 0x2A, 0x20 is handle 0x02A with flags 2, and a
  // size of 192 becomes 0xC0, 0x00.
  const uint8_t header[5] = {2, 0x2A, 0x20, static_cast<uint8_t>(size),
                             static_cast<uint8_t>(size >> 8)};
  std::memcpy(p->storage, header, 5);
  // 0x5A is not a SLIP special byte, so the data add no escapes on the line.
  std::memset(p->storage + 5, 0x5A, size);
  const bool sent = SendDataToInt(p) != 0;
  std::free(p);
  return sent;
}

// One way's goodput of ACL looped back by the emulator, `outstanding` packets at a time.
void LinkAlone(uint32_t count) {
  bcsp_tools::PtyPair pty;
  std::string error;
  if (!bcsp_tools::OpenPtyPair(&pty, &error)) {
    std::printf("  (no pseudo-terminal: %s)\n", error.c_str());
    return;
  }
  bcsp_tools::ControllerEmulator emulator;
  // The emulator must be answering on the master before OpenCommPort, which returns 0 if the link
  // does not come up.
  emulator.Start(pty.master);
  CommSettings settings{115200, 8, 0, 0, 0};
  SetDefaultCommSettings(&settings);
  RegisterAddRcvData(&OnData);
  // OpenCommPort takes a mutable char pointer, hence a copy with its own terminator.
  std::vector<char> name(pty.slavePath.begin(), pty.slavePath.end());
  name.push_back('\0');
  if (OpenCommPort(name.data()) == 0) {
    std::printf("  (the link did not come up)\n");
    emulator.Stop();
    bcsp_tools::ClosePtyPair(&pty);
    return;
  }
  for (uint32_t outstanding : {1u, 8u}) {
    {
      std::lock_guard<std::mutex> guard(gLock);
      // sent restarts at zero each round, so the echo count must too, or sent - gAclIn would wrap.
      gAclIn = gAclBytesIn = 0;
    }
    const auto began = Clock::now();
    uint32_t sent = 0;
    bool stalled = false;
    while (!stalled) {
      std::unique_lock<std::mutex> guard(gLock);
      if (gAclIn >= count) break;
      // Refills up to the limit; the wait below then lasts until everything sent has come back, so
      // refilling does not resume after each single echo.
      while (sent < count && sent - gAclIn < outstanding) {
        // OnData needs gLock to count echoes, so it is not held across the send.
        guard.unlock();
        // Sizes run from 4 to 192: packet 0 has 4 bytes, packet 1 has 41, packet 6 has 37. As 37
        // and 189 share no factor, 189 packets in a row cover each size once. A refused send
        // leaves sent alone, so the same size is tried again.
        if (SendAcl(static_cast<uint16_t>(4 + (sent * 37u) % 189u))) ++sent;
        guard.lock();
      }
      stalled = !gChanged.wait_for(guard, milliseconds(5000), [&] { return gAclIn >= sent; });
    }
    const double s = std::chrono::duration<double>(Clock::now() - began).count();
    std::lock_guard<std::mutex> guard(gLock);
    std::printf(
        "  link alone, %u outstanding: %llu packets, %llu bytes back in %.3f s: %.0f bytes/s%s\n",
        outstanding, static_cast<unsigned long long>(gAclIn),
        static_cast<unsigned long long>(gAclBytesIn), s, gAclBytesIn / s,
        stalled ? " (stalled)" : "");
  }
  // The port closes while the emulator still runs, and the descriptors go last because the
  // emulator works on the master.
  CloseCommPort(0);
  emulator.Stop();
  bcsp_tools::ClosePtyPair(&pty);
}

// ---- the whole chain --------------------------------------------------------------------

struct ChainRun {
  const char* name;
  // Passed to both emulators; Chain also looks here for --baud to set the hosts' rate.
  std::vector<std::string> chipFlags;
  // True puts a bridge process between each emulator and its host, which then speaks H4 over a
  // Unix socket.
  bool bridge;
  uint32_t count;
};

// Starts each process only after waiting for the one it depends on: server, emulators, bridges,
// accepting host B, then connecting host A. A result is printed only if both hosts succeed.
void Chain(const std::string& btvirt, const ChainRun& run) {
  ChildProcess server, chipA, chipB, bridgeA, bridgeB, hostA, hostB;
  // Binding a Unix socket to a path that still exists fails, so files left by an earlier server go
  // first.
  for (const char* kind : {"bredr", "le", "bredrle", "amp", "mon"})
    unlink((std::string("/tmp/bt-server-") + kind).c_str());
  server.Start(btvirt, {"-s"});
  // Polls every 20 ms, for about 5 seconds at most.
  for (int i = 0; i < 250 && !UnixSocketAccepts(kBredr); ++i)
    usleep(20000);
  std::string reach[2];
  ChildProcess* chips[2] = {&chipA, &chipB};
  ChildProcess* bridges[2] = {&bridgeA, &bridgeB};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> args{"emulate", "--controller", std::string("h4:unix:") + kBredr};
    args.insert(args.end(), run.chipFlags.begin(), run.chipFlags.end());
    chips[i]->Start(BCSP_CLI_PATH, args);
    std::string pty = chips[i]->WaitLine("/dev/", milliseconds(10000));
    reach[i] = "--port " + pty;
    if (run.bridge) {
      // The process id and side number keep socket names apart between runs and between the two
      // sides.
      const std::string path =
          "/tmp/chain_bench_" + std::to_string(getpid()) + "_" + std::to_string(i);
      bridges[i]->Start(BCSP_CLI_PATH, {"bridge", "--port", pty, "--h4", "unix:" + path});
      bridges[i]->WaitLine("listening", milliseconds(10000));
      reach[i] = "--h4 unix:" + path;
    }
  }
  // Splits at the first space only: "--port /dev/pts/5" becomes "--port" and "/dev/pts/5".
  auto words = [](const std::string& s) {
    std::vector<std::string> w;
    w.push_back(s.substr(0, s.find(' ')));
    w.push_back(s.substr(s.find(' ') + 1));
    return w;
  };
  // The chip follows the host's rate like a real UART: a paced chip needs the host at its rate.
  std::vector<std::string> rate;
  // Testing k + 1 ensures that --baud has a value after it, and also copes with an empty list.
  for (size_t k = 0; k + 1 < run.chipFlags.size(); ++k)
    if (run.chipFlags[k] == "--baud" && !run.bridge) rate = {"--baud", run.chipFlags[k + 1]};
  std::vector<std::string> b = words(reach[1]);
  b.insert(b.end(), {"--role", "accept", "--count", std::to_string(run.count)});
  b.insert(b.end(), rate.begin(), rate.end());
  hostB.Start(BT_HOST_PATH, b);
  std::smatch m;
  const std::string addressLine = hostB.WaitLine("address", milliseconds(10000));
  // Host A must not connect before B is scanning.
  hostB.WaitLine("scanning", milliseconds(10000));
  // 17 characters are six hex pairs and five colons; A needs this address for --peer.
  if (!std::regex_search(addressLine, m, std::regex("address ([0-9A-F:]{17})"))) {
    std::printf("  %-34s (host B did not start: %s)\n", run.name, hostB.Output().c_str());
    return;
  }
  std::vector<std::string> a = words(reach[0]);
  a.insert(a.end(),
           {"--role", "connect", "--peer", m[1].str(), "--count", std::to_string(run.count)});
  a.insert(a.end(), rate.begin(), rate.end());
  hostA.Start(BT_HOST_PATH, a);
  // A's wait spans the whole exchange, so B then gets only a short time to finish.
  const int codeA = hostA.Wait(milliseconds(300000));
  const int codeB = hostB.Wait(milliseconds(30000));
  // Groups are packets, bytes in, seconds and bytes per second; the table prints 1, 4 and 3.
  const std::regex figure(
      "exchanged ([0-9]+) each way, ([0-9]+) bytes in, ([0-9.]+) s, ([0-9]+) bytes/s");
  std::smatch fa, fb;
  const std::string outA = hostA.Output(), outB = hostB.Output();
  if (codeA != 0 || codeB != 0 || !std::regex_search(outA, fa, figure) ||
      !std::regex_search(outB, fb, figure)) {
    std::printf("  %-34s failed\nA:\n%sB:\n%s", run.name, outA.c_str(), outB.c_str());
    return;
  }
  std::printf("  %-34s %6s packets each way: A in %8s bytes/s, B in %8s bytes/s (%s s)\n", run.name,
              fa[1].str().c_str(), fa[4].str().c_str(), fb[4].str().c_str(), fa[3].str().c_str());
}

// A GATT session between noble and bleno (tests/e2e/npm) through two bridges and two links;
// the central's rate line: notifications of 20 bytes each, per second.
void Gatt(const char* name, const std::vector<std::string>& flags, uint32_t notifications) {
  ChildProcess session;
  setenv("GATT_NOTIFICATIONS", std::to_string(notifications).c_str(), 1);
  setenv("GATT_QUIET", "1", 1);
  std::vector<std::string> args{GATT_SESSION_SH, "--bcsp", BCSP_CLI_PATH, "--modules", NPM_DIR};
  args.insert(args.end(), flags.begin(), flags.end());
  session.Start("/bin/bash", args);
  const int code = session.Wait(milliseconds(300000));
  std::smatch m;
  const std::string out = session.Output();
  const std::regex rate("rate ([0-9.]+) notifications/s ([0-9]+) bytes/s");
  if (code == 77) {
    std::printf("  %-34s skipped: %s", name, out.substr(out.rfind("SKIP")).c_str());
  } else if (code != 0 || !std::regex_search(out, m, rate)) {
    std::printf("  %-34s failed\n%s", name, out.c_str());
  } else {
    // On the H4 stream each 20-byte value travels as 32 bytes: type, ACL, L2CAP, ATT headers.
    const double perSecond = std::stod(m[1].str());
    std::printf("  %-34s %6u notifications: %8.1f /s, %7.0f value bytes/s, %7.0f H4 bytes/s\n",
                name, notifications, perSecond, perSecond * 20, perSecond * 32);
  }
}

// btvirt's sockets have fixed paths: the benchmark runs it in a private /tmp where it may.
bool EnterPrivateTmp() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const bool privateTmp = EnterPrivateTmp();
  setenv("BCSP_REGISTRY", ("/tmp/chain_bench_" + std::to_string(getpid()) + ".reg").c_str(), 1);
  std::printf("libbcsp chain benchmark%s\n\n", quick ? " (--quick)" : "");
  std::printf("1. The BCSP link alone: ACL 4..192 bytes looped back by the emulator\n");
  LinkAlone(quick ? 500 : 5000);

  std::printf("\n2. The whole chain through btvirt, both ways at once (ACL 4..192 bytes)\n");
  const std::string btvirt = FindBtvirt();
  if (btvirt.empty()) {
    std::printf("  skipped: btvirt cannot be had (BCSP_BTVIRT_SH names the script)\n");
    return 0;
  }
  if (!privateTmp && UnixSocketAccepts(kBredr)) {
    std::printf("  skipped: another btvirt serves %s\n", kBredr);
    return 0;
  }
  const uint32_t n = quick ? 500 : 3000;
  const std::vector<ChainRun> runs{
      {"libbcsp hosts, unpaced pty", {}, false, n},
      {"H4 hosts via bcsp bridge, unpaced", {}, true, n},
      {"libbcsp hosts, line at 921600 baud", {"--baud", "921600"}, false, n},
      {"libbcsp hosts, line at 115200 baud", {"--baud", "115200"}, false, quick ? 100u : 500u},
      {"libbcsp hosts, CRC, faults",
       {"--crc", "--corrupt", "0.00005", "--drop", "0.0005"},
       false,
       n},
  };
  for (const ChainRun& run : runs)
    Chain(btvirt, run);
  for (const char* kind : {"bredr", "le", "bredrle", "amp", "mon"})
    unlink((std::string("/tmp/bt-server-") + kind).c_str());

  std::printf("\n3. A GATT session, noble to bleno, through two bridges and two links (LE)\n");
  FILE* ci = popen("bash " NPM_CI_SH " " NPM_DIR " 2>&1", "r");
  if (ci != nullptr) {
    char line[512];
    while (fgets(line, sizeof line, ci) != nullptr) {
    }
    pclose(ci);
  }
  const uint32_t g = quick ? 100 : 1000;
  Gatt("bridge --h4 pty, clean", {"--h4", "pty"}, g);
  Gatt("bridge --h4 unix:, clean", {"--h4", "unix"}, g);
  Gatt("bridge --h4 pty, CRC, faults", {"--h4", "pty", "--faults"}, quick ? 50u : 200u);
  Gatt("bridge --h4 unix:, CRC, faults", {"--h4", "unix", "--faults"}, quick ? 50u : 200u);
  return 0;
}

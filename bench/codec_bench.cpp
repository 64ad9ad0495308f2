// Throughput of the packet codec on 1021-byte payloads, beside memcpy of the same bytes in
// the same run, so that every figure can be read as a ratio to copying. Two kinds of payload:
// random bytes, and bytes that are all 0xC0 or 0xDB (every byte escaped on the wire).
//
// Prints figures only; nothing here judges them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec_bytes.h"
#include "codec/packet.h"
#include "codec/slip.h"
#include "support/platform.h"

namespace {

using codec_bytes::Bytes;

// With the 4-byte header a packet is 1025 bytes, or 1027 with the CRC trailer.
constexpr uint16_t kPayload = 1021;

// Unscoped, so the values convert to the integers that Arg and Args take and range returns.
enum Kind : int { kRandom = 0, kSpecial = 1 };
const char* KindName(int kind) {
  return kind == kRandom ? "random" : "C0/DB";
}

// The fixed seed gives the same payload on each call. The frame sizes main registers for memcpy
// therefore match those the benchmarks measure, which the ratio lookup relies on.
Bytes Payload(int kind) {
  std::mt19937 rng(42);
  Bytes payload(kPayload);
  for (auto& b : payload) {
    b = kind == kRandom ? static_cast<uint8_t>(rng()) : (rng() & 1 ? 0xC0 : 0xDB);
  }
  return payload;
}

// Header (channel 5, reliable, checksum right), payload, and with `crc` the CRC trailer.
Bytes PacketBytes(int kind, bool crc) {
  return codec_bytes::PacketBytes(CHANNEL_HCI, Payload(kind), crc, HEADER_RELIABLE);
}

// The allocation asks for two bytes more than the packet holds, so length is set to the real count
// afterwards. The caller releases the buffer with PlatFree.
PacketBuffer* ToBuffer(const Bytes& bytes) {
  PacketBuffer* packet = AllocPacket(static_cast<uint16_t>(bytes.size() + 2), 0);
  if (packet == nullptr) return nullptr;
  packet->length = static_cast<uint16_t>(bytes.size());
  std::memcpy(packet->storage, bytes.data(), bytes.size());
  return packet;
}

// SlipEncode returns a separate buffer and leaves its input to the caller, so both are freed once
// the frame is copied out.
Bytes FrameBytes(int kind, bool crc = false) {
  PacketBuffer* packet = ToBuffer(PacketBytes(kind, crc));
  PacketBuffer* frame = SlipEncode(packet);
  Bytes bytes(PacketData(frame), PacketData(frame) + frame->length);
  PlatFree(frame);
  PlatFree(packet);
  return bytes;
}

// The library wants the total over all iterations, while the counter holds the bytes of one
// iteration. RatioReporter finds the matching memcpy run by that counter and ignores runs without
// it.
void SetBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Memcpy(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  Bytes src(size, 0x5A), dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    // This and the clobber below keep the compiler from dropping a copy whose result is never
    // read.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, size);
}

// The packet is built outside the timed loop, but each iteration includes allocating and freeing
// the encoded frame.
void BM_SlipEncode(benchmark::State& state) {
  PacketBuffer* packet = ToBuffer(PacketBytes(static_cast<int>(state.range(0)), false));
  for (auto _ : state) {
    PacketBuffer* frame = SlipEncode(packet);
    benchmark::DoNotOptimize(frame);
    PlatFree(frame);
  }
  // Counts the bytes before encoding, so both payload kinds are set against the same 1025-byte
  // copy although escaping nearly doubles the C0/DB output.
  SetBytes(state, packet->length);
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
  PlatFree(packet);
}

// Takes ownership of each decoded packet; context points to the caller's delivery count.
void FreeDelivered(void* context, uint16_t, PacketBuffer* packet) {
  ++*static_cast<uint64_t*>(context);
  PlatFree(packet);
}

// range(0): payload kind; range(1): 1 when the frames carry a CRC trailer, which validation
// then checks.
void BM_SlipDecode(benchmark::State& state) {
  Bytes frame = FrameBytes(static_cast<int>(state.range(0)), state.range(1) != 0);
  // One decoder serves all iterations, each feeding it exactly one whole frame.
  SlipDecoder decoder{};
  uint64_t delivered = 0;
  for (auto _ : state) {
    SlipDecodeWith(&decoder, frame.data(), static_cast<uint32_t>(frame.size()), FreeDelivered,
                   &delivered);
  }
  // Each iteration must deliver one packet. An error set here also keeps the run out of the ratio
  // table.
  if (delivered != static_cast<uint64_t>(state.iterations())) state.SkipWithError("lost frames");
  // Counts bytes on the wire, escapes included, unlike the encode benchmark.
  SetBytes(state, frame.size());
  state.SetLabel(std::string(KindName(static_cast<int>(state.range(0)))) +
                 (state.range(1) != 0 ? "+crc" : ""));
}

void BM_BcspCrc16(benchmark::State& state) {
  Bytes bytes = PacketBytes(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(BcspCrc16(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  SetBytes(state, bytes.size());
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}

void BM_ValidateRxPacket(benchmark::State& state) {
  Bytes bytes = PacketBytes(static_cast<int>(state.range(0)), true);
  PacketBuffer* packet = ToBuffer(bytes);
  for (auto _ : state) {
    // Passed by pointer, so it is set afresh for each call rather than carrying over what the last
    // one left.
    uint32_t collected = static_cast<uint32_t>(bytes.size());
    bool ok = ValidateRxPacket(packet, &collected);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(collected);
  }
  SetBytes(state, bytes.size());
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
  PlatFree(packet);
}

// BM_Memcpy is not registered with these because its sizes are known only once main has built the
// packets and frames.
BENCHMARK(BM_SlipEncode)->Arg(kRandom)->Arg(kSpecial);
BENCHMARK(BM_SlipDecode)
    ->Args({kRandom, 0})
    ->Args({kSpecial, 0})
    ->Args({kRandom, 1})
    ->Args({kSpecial, 1});
BENCHMARK(BM_BcspCrc16)->Arg(kRandom)->Arg(kSpecial);
BENCHMARK(BM_ValidateRxPacket)->Arg(kRandom)->Arg(kSpecial);

// Collects every run so that each codec figure can be set against memcpy of its byte count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Row {
    std::string name;
    std::string label;
    size_t bytes;
    double bytesPerSecond;
  };

  // Prints the usual console table first, then keeps the figures that PrintRatios needs after all
  // runs are done.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Leaves out aggregates such as means over repetitions, failed runs, and zero iterations,
      // which would divide by zero below.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      auto bytes = run.counters.find("bytes");
      if (bytes == run.counters.end()) continue;
      // Accumulated time covers all iterations: 0.002 s over 10000 iterations is 0.2 us each, so
      // 1025 bytes make 5.125e9 bytes/s.
      double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      rows_.push_back({run.benchmark_name(), run.report_label,
                       static_cast<size_t>(bytes->second.value), bytes->second.value / seconds});
    }
  }

  // Gathers the memcpy rates in a first pass because those runs are registered last, after the
  // codec rows that need them.
  void PrintRatios() const {
    std::map<size_t, double> copy;
    for (const Row& row : rows_) {
      // A prefix test, since the reported name also carries the size argument. If a size occurs
      // more than once, the last rate stands.
      if (row.name.rfind("BM_Memcpy", 0) == 0) copy[row.bytes] = row.bytesPerSecond;
    }
    std::printf("\nCodec throughput against memcpy of the same bytes (%u hardware threads)\n",
                std::thread::hardware_concurrency());
    std::printf("%-26s %-9s %6s %12s %12s %10s\n", "operation", "payload", "bytes", "MB/s",
                "memcpy MB/s", "ratio");
    for (const Row& row : rows_) {
      if (row.name.rfind("BM_Memcpy", 0) == 0) continue;
      auto c = copy.find(row.bytes);
      // A command-line filter can leave out the memcpy run; the rate and ratio then print as 0.
      double copyRate = c == copy.end() ? 0.0 : c->second;
      std::printf("%-26s %-9s %6zu %12.1f %12.1f %10.4f\n", row.name.c_str(), row.label.c_str(),
                  row.bytes, row.bytesPerSecond / 1e6, copyRate / 1e6,
                  copyRate > 0 ? row.bytesPerSecond / copyRate : 0.0);
    }
    std::printf(
        "ratio = codec bytes per second / memcpy bytes per second (1 = as fast as a copy)\n");
  }

 private:
  std::vector<Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  // memcpy of exactly the byte counts the codec benchmarks consume.
  std::vector<size_t> sizes = {
      PacketBytes(kRandom, false).size(), PacketBytes(kRandom, true).size(),
      FrameBytes(kRandom).size(),         FrameBytes(kSpecial).size(),
      FrameBytes(kRandom, true).size(),   FrameBytes(kSpecial, true).size()};
  for (size_t size : sizes) {
    // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered
    // by then.
    benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->Arg(static_cast<int64_t>(size));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

// What reading the registry file costs an open, for 1 MiB files of several shapes: the
// scanner's one pass over the text, a first open (which writes the seven values back) and a
// later one (which only reads). Prints wall time and the most memory the program held at once
// while it ran (counted by the counting heap, the 1 MiB text the program made included);
// asserts nothing.
//
//   registry_bench [ROUNDS]   (default 5; the figure is the median)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/counting_heap.h"
#include "fixtures/registry_shapes.h"
#include "platform/posix/reg_file.h"
#include "port/settings.h"

namespace {

constexpr size_t kSize = (size_t{1} << 20) - 1024;
struct Figure {
  double ms;
  size_t peak;
};

template <typename Body>
Figure Measure(Body&& body) {
  bcsp_test::ResetPeak();
  const auto start = std::chrono::steady_clock::now();
  body();
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), bcsp_test::PeakBytes()};
}

Figure Median(std::vector<Figure> figures) {
  std::sort(figures.begin(), figures.end(),
            [](const Figure& a, const Figure& b) { return a.ms < b.ms; });
  return figures[figures.size() / 2];
}

void Open() {
  PortTimeouts timeouts = DefaultPortTimeouts();
  int32_t rx = 100;
  int32_t fsm = 100;
  ReadRegistryConfig(&timeouts, &rx, &fsm);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/bcsp-registry-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path file = std::filesystem::path(pattern) / "registry.reg";
  setenv("BCSP_REGISTRY", file.c_str(), 1);
  std::printf("%-20s %12s %12s %12s %12s %12s %12s\n", "1 MiB of", "scan ms", "scan MB", "first ms",
              "first MB", "later ms", "later MB");
  for (const std::string& shape : bcsp_test::RegistryShapeNames()) {
    const std::string text = bcsp_test::RegistryShape(shape, kSize);
    std::vector<Figure> scan, first, later;
    for (int r = 0; r < rounds; ++r) {
      scan.push_back(Measure([&text] {
        bcsp_reg::Scanner scanner(text);
        size_t lines = 0;
        for (bcsp_reg::Line line; scanner.Next(&line);)
          ++lines;
        if (lines == size_t(-1)) std::puts("");
      }));
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
      first.push_back(Measure(Open));
      later.push_back(Measure(Open));
    }
    const Figure s = Median(scan), f = Median(first), l = Median(later);
    std::printf("%-20s %12.2f %12.2f %12.2f %12.2f %12.2f %12.2f\n", shape.c_str(), s.ms,
                s.peak / 1048576.0, f.ms, f.peak / 1048576.0, l.ms, l.peak / 1048576.0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return 0;
}

// Linked into every test program of a cross build that runs under an emulator
// (BCSP_TEST_EMULATOR, for example "/usr/bin/qemu-arm -L /usr/arm-linux-gnueabihf"; words
// separated by single spaces). A death test in the "threadsafe" style re-executes the test
// program, which the build machine cannot start by itself; gtest takes the command line it
// re-executes from its injectable argv, so the emulator's words go in front of it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

class EmulatedDeathTests : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> argv;
    std::istringstream words(BCSP_TEST_EMULATOR);
    for (std::string w; words >> w;)
      argv.push_back(w);
    const std::vector<std::string> own = ::testing::internal::GetArgvs();
    if (own.empty() || argv.empty()) return;
    argv.insert(argv.end(), own.begin(), own.end());
    ::testing::internal::SetInjectableArgvs(argv);
  }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new EmulatedDeathTests);

}  // namespace

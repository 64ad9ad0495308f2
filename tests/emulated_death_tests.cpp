// Linked into every test program of a cross build that runs under an emulator. A death test
// in the "threadsafe" style re-executes the test program, which the build machine cannot
// start by itself; gtest takes the command line it re-executes from its injectable argv, so
// the emulator's words go in front of it.
#include <gtest/gtest.h>

#include "fixtures/emulator.h"

namespace {

class EmulatedDeathTests : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::vector<std::string> argv = ::testing::internal::GetArgvs();
    if (!argv.empty() && !testkit::EmulatorWords().empty()) {
      ::testing::internal::SetInjectableArgvs(testkit::TargetCommand(argv));
    }
  }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new EmulatedDeathTests);

}  // namespace

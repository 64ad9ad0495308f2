// The shared library shows exactly the thirteen exports and the notice-listener extension.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Lists the defined dynamic symbols by running nm and parsing its output. If the pipe cannot be
// opened, or nm fails with its message discarded, the set comes back empty, so the comparison with
// the expected names fails instead of passing unnoticed.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "address type name"; the name may carry a version ("name@@V").
    std::istringstream fields(line);
    std::string address, type, name;
    // Lines with fewer than three fields carry no symbol and are skipped.
    if (!(fields >> address >> type >> name)) continue;
    // Without an '@', find gives npos and substr keeps the whole name; "name@@V" becomes "name".
    names.insert(name.substr(0, name.find('@')));
  }
  pclose(pipe);
  return names;
}

TEST(SharedLibrary, ExportsOnlyTheInterface) {
  const std::set<std::string> expected = {
      "NewBcspTL",
      "DeleteBcspTL",
      "RegisterAddRcvData",
      "RegisterRcvScoDataInd",
      "RegisterHandleRcvData",
      "ChangeFirst",
      "SendDataToInt",
      "OpenCommPort",
      "CloseCommPort",
      "ConfigCommPort",
      "SetDefaultCommSettings",
      "StartSco",
      "StopSco",
      "BcspAddNoticeListener",
      "BcspRemoveNoticeListener",
      "BcspVersion",
      "BcspSetFrameTap",
  };
  // Set equality fails on a missing export as well as on an extra one.
  EXPECT_EQ(DefinedDynamicSymbols(BCSP_SHARED_LIBRARY), expected) << BCSP_SHARED_LIBRARY;
}

}  // namespace

// The library's version, from the project's (CMakeLists.txt).
#include "bcsp/bcsp.h"

namespace bcsp_internal {
const char* CoreVersion() {
  return BCSP_VERSION_STRING;
}
}  // namespace bcsp_internal

extern "C" BCSP_EXT_API const char* BcspVersion(void) {
  return BCSP_VERSION_STRING;
}

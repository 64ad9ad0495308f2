// Shared pieces of the POSIX port tests: a pseudo-terminal pair, a scratch registry file and
// reading a file back.
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace porttest {

// A pty master whose slave may be opened now; the slave's path goes to *slave.
inline void OpenPtyMaster(int* master, std::string* slave) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(*master, 0);
  ASSERT_EQ(grantpt(*master), 0);
  ASSERT_EQ(unlockpt(*master), 0);
  char name[128];
  ASSERT_EQ(ptsname_r(*master, name, sizeof name), 0);
  *slave = name;
}

// Makes a fresh directory *dir under /tmp and names <dir>/<relative> in BCSP_REGISTRY.
inline void UseScratchRegistry(const char* relative, std::filesystem::path* dir,
                               std::filesystem::path* file) {
  char pattern[] = "/tmp/bcsp-port-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  *dir = pattern;
  *file = *dir / relative;
  setenv("BCSP_REGISTRY", file->c_str(), 1);
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace porttest

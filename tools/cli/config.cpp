// bcsp config: the registry file the library reads at every open (serial time-outs and
// thread priorities). Values are read and written through the POSIX backend's own registry
// code, so what this shows is what an open reads; the file is scanned here only to say
// which line holds what and which lines cannot be used.
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "commands.h"
#include "support/platform.h"

namespace bcsp_tools {

namespace {

constexpr wchar_t kPriorityKey[] = L"SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Priority";
constexpr wchar_t kTimeoutKey[] = L"SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\Timeout";
constexpr char kKeyPrefix[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\QEL Corporation\\Corvane\\Drivers\\BCSP\\";

struct Setting {
  const char* key;  // "Priority" or "Timeout"
  const char* name;
  uint32_t defaultValue;
  uint32_t max;
  const char* outOfRange;  // what the library does with a value above max
};

// The priorities' defaults are those of a first open; a later open writes back whatever the
// previous one read.
constexpr Setting kSettings[] = {
    {"Priority", "RxThread", 100, 255, "the Rx thread keeps the default scheduling"},
    {"Priority", "FSMThread", 100, 255, "the FSM thread keeps the default scheduling"},
    {"Timeout", "ReadIntervalTimeout", 1, UINT32_MAX, ""},
    {"Timeout", "ReadTotalTimeoutMultiplier", 0, UINT32_MAX, ""},
    {"Timeout", "ReadTotalTimeoutConstant", 1000, UINT32_MAX, ""},
    {"Timeout", "WriteTotalTimeoutMultiplier", 0, UINT32_MAX, ""},
    {"Timeout", "WriteTotalTimeoutConstant", 1000, UINT32_MAX, ""},
    {"Timeout", "AdaptiveAckTimeout", 0, 1,
     "the library treats any value but 0 as 1 (adaptive retransmission time on)"},
};

struct Profile {
  const char* name;
  uint32_t timeouts[5];  // in the order of kSettings[2..6]
};
// low-latency: a read returns at once with what has arrived (MAXDWORD, MAXDWORD, constant),
// as the README's latency section explains.
constexpr Profile kProfiles[] = {
    {"default", {1, 0, 1000, 0, 1000}},
    {"low-latency", {0xFFFFFFFF, 0xFFFFFFFF, 1000, 0, 1000}},
};

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());  // the names are ASCII
}

const wchar_t* KeyPath(const Setting& s) {
  return std::string(s.key) == "Priority" ? kPriorityKey : kTimeoutKey;
}

std::string FullName(const Setting& s) {
  return std::string(s.key) + "\\" + s.name;
}

// What the file says about the settings, line by line.
struct Problem {
  size_t line;
  std::string text;
};

struct Scan {
  bool exists = false;
  bool keys[2] = {false, false};  // Priority, Timeout sections seen
  std::vector<std::optional<size_t>> line =
      std::vector<std::optional<size_t>>(std::size(kSettings));  // 1-based line of the value
  std::vector<std::string> text =
      std::vector<std::string>(std::size(kSettings));  // its data, as written
  std::vector<Problem> problems;
};

std::string LineRef(size_t n) {
  return "line " + std::to_string(n);
}

Scan ScanFile(const std::string& path) {
  Scan scan;
  std::ifstream in(path, std::ios::binary);
  if (!in) return scan;
  scan.exists = true;
  std::string raw;
  std::string section;
  size_t number = 0;
  while (std::getline(in, raw)) {
    ++number;
    std::string line = Trim(raw);
    if (number == 1 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      line = line.substr(3);
    }
    // A value continued on the next lines (hex data with a trailing backslash).
    const size_t first = number;
    while (!line.empty() && line.back() == '\\' && std::getline(in, raw)) {
      ++number;
      line = line.substr(0, line.size() - 1) + Trim(raw);
    }
    if (line.empty() || line[0] == ';' || line == "Windows Registry Editor Version 5.00" ||
        line == "REGEDIT4") {
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') {
        scan.problems.push_back(
            {first, LineRef(first) + ": a key line without its closing ']': \"" + line + "\""});
        section.clear();
        continue;
      }
      section = line.substr(1, line.size() - 2);
      for (int k = 0; k < 2; ++k) {
        if (EqualNoCase(section, std::string(kKeyPrefix) + (k == 0 ? "Priority" : "Timeout"))) {
          scan.keys[k] = true;
        }
      }
      continue;
    }
    const bool ours = EqualNoCase(section, std::string(kKeyPrefix) + "Priority") ||
                      EqualNoCase(section, std::string(kKeyPrefix) + "Timeout");
    const size_t equals = line.find("\"=");
    if (line[0] != '"' || equals == std::string::npos) {
      if (line[0] == '@' || !ours) continue;  // another key's business
      scan.problems.push_back(
          {first,
           LineRef(first) + ": cannot be used (not \"Name\"=dword:XXXXXXXX): \"" + line + "\""});
      continue;
    }
    if (!ours) continue;
    const std::string name = line.substr(1, equals - 1);
    bool known = false;
    for (size_t i = 0; i < std::size(kSettings); ++i) {
      const Setting& s = kSettings[i];
      if (!EqualNoCase(name, s.name) || !EqualNoCase(section, std::string(kKeyPrefix) + s.key)) {
        continue;
      }
      known = true;
      // As a .reg import does, the last line for a value wins.
      if (scan.line[i]) {
        scan.problems.push_back({*scan.line[i], LineRef(*scan.line[i]) + ": " + FullName(s) +
                                                    " is set again on " + LineRef(first) +
                                                    ", which the library reads"});
      }
      scan.line[i] = first;
      scan.text[i] = line.substr(equals + 2);
    }
    if (!known) {
      scan.problems.push_back(
          {first, LineRef(first) + ": unknown value \"" + name + "\", not read by the library"});
    }
  }
  return scan;
}

// A setting as the library reads it: through the backend's registry code, opening only a
// key the file already has (so nothing is written).
struct Reading {
  enum Source { Missing, Unparsable, TooLong, File } source = Missing;
  uint32_t value = 0;
};

Reading Read(const Scan& scan, size_t index) {
  const Setting& s = kSettings[index];
  Reading r;
  if (!scan.line[index]) return r;
  r.source = Reading::Unparsable;
  if (!scan.keys[std::string(s.key) == "Priority" ? 0 : 1]) return r;
  PlatRegKey key = 0;
  if (!PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, KeyPath(s), &key)) return r;
  uint8_t data[4] = {0, 0, 0, 0};
  uint32_t size = sizeof data;
  uint32_t type = 0;
  const std::wstring name = Wide(s.name);
  if (PlatRegQueryValue(key, name.c_str(), &type, data, &size)) {
    r.source = Reading::File;
    r.value = static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) |
              (static_cast<uint32_t>(data[3]) << 24);
  } else if (PlatGetLastError() == ERANGE) {
    r.source = Reading::TooLong;
  }
  PlatRegCloseKey(key);
  return r;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::string ValueText(uint32_t v) {
  return std::to_string(v) + " (" + Hex(v) + ")";
}

// What the library does instead with a reading that it cannot use as it stands; empty when
// it uses the value.
std::string Replacement(const Setting& s, const Reading& r, const std::string& written) {
  switch (r.source) {
    case Reading::Missing:
      return "missing: the library uses " + std::to_string(s.defaultValue) +
             " and writes it to the file at the next open";
    case Reading::Unparsable:
      return "\"" + written + "\" does not parse: the library uses " +
             std::to_string(s.defaultValue) + " and writes it over the line at the next open";
    case Reading::TooLong:
      return "more than 4 bytes of data: the library uses " + std::to_string(s.defaultValue) +
             " and writes it over the line at the next open";
    case Reading::File:
      if (r.value > s.max) {
        return std::to_string(r.value) + " is out of range 0 to " + std::to_string(s.max) + ": " +
               s.outOfRange;
      }
      return "";
  }
  return "";
}

// Finds a setting by "Name" or "Key\Name", without regard to case.
std::optional<size_t> FindSetting(const std::string& wanted) {
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    if (EqualNoCase(wanted, kSettings[i].name) || EqualNoCase(wanted, FullName(kSettings[i]))) {
      return i;
    }
  }
  return std::nullopt;
}

std::string SettingNames() {
  std::string names;
  for (const Setting& s : kSettings) {
    if (!names.empty()) names += ", ";
    names += s.name;
  }
  return names;
}

bool ParseNumber(const std::string& text, uint32_t max, uint32_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);  // decimal or 0x...
  if (*end != '\0' || errno == ERANGE || v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool Write(const std::vector<std::pair<size_t, uint32_t>>& values, std::string* error) {
  for (const auto& [index, value] : values) {
    const Setting& s = kSettings[index];
    PlatRegKey key = 0;
    if (!PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, KeyPath(s), &key)) {
      *error = "cannot open the key " + std::string(s.key) + " in " + RegistryPath(nullptr) + ": " +
               std::strerror(static_cast<int>(PlatGetLastError()));
      return false;
    }
    const std::wstring name = Wide(s.name);
    const bool ok = PlatRegSetDword(key, name.c_str(), value);
    const int err = static_cast<int>(PlatGetLastError());
    PlatRegCloseKey(key);
    if (!ok) {
      *error = "cannot write " + FullName(s) + " to " + RegistryPath(nullptr) + ": " +
               std::strerror(err);
      return false;
    }
  }
  return true;
}

int RunPath() {
  std::string why;
  const std::string path = RegistryPath(&why);
  if (path.empty()) return Fail("config", "no registry file: " + why);
  std::printf(
      "%s\n  %s%s\n", path.c_str(), why.c_str(),
      access(path.c_str(), F_OK) == 0 ? "" : "; it does not exist yet (the first open writes it)");
  return 0;
}

int RunShow() {
  const std::string path = RegistryPath(nullptr);
  const Scan scan = ScanFile(path);
  std::printf("registry file %s%s\n", path.c_str(), scan.exists ? "" : " (not there yet)");
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const Setting& s = kSettings[i];
    const Reading r = Read(scan, i);
    const std::string replacement = Replacement(s, r, scan.text[i]);
    const bool fromFile = r.source == Reading::File;
    std::printf("%-38s %-24s %s\n", FullName(s).c_str(),
                ValueText(fromFile ? r.value : s.defaultValue).c_str(),
                fromFile ? ("file, " + LineRef(*scan.line[i]) +
                            (replacement.empty() ? "" : "; " + replacement))
                               .c_str()
                         : ("default (" + replacement + ")").c_str());
  }
  return 0;
}

int RunSet(const std::string& name, const std::string& text) {
  const std::optional<size_t> index = FindSetting(name);
  if (!index)
    return UsageError("config", "unknown value \"" + name +
                                    "\" (RxThread, FSMThread, one of the five time-outs or "
                                    "AdaptiveAckTimeout; see bcsp config --help)");
  const Setting& s = kSettings[*index];
  uint32_t value = 0;
  if (!ParseNumber(text, s.max, &value)) {
    return UsageError("config", std::string(s.name) + " must be a number from 0 to " +
                                    std::to_string(s.max) + " (decimal or 0x...), not \"" + text +
                                    "\"");
  }
  std::string error;
  if (!Write({{*index, value}}, &error)) return Fail("config", error);
  std::printf("%s = %s in %s\n", FullName(s).c_str(), ValueText(value).c_str(),
              RegistryPath(nullptr).c_str());
  return 0;
}

int RunProfile(const std::string& name) {
  for (const Profile& p : kProfiles) {
    if (name != p.name) continue;
    std::vector<std::pair<size_t, uint32_t>> values;
    for (size_t i = 0; i < 5; ++i)
      values.emplace_back(i + 2, p.timeouts[i]);
    std::string error;
    if (!Write(values, &error)) return Fail("config", error);
    std::printf("profile %s written to %s:\n", p.name, RegistryPath(nullptr).c_str());
    for (const auto& [index, value] : values)
      std::printf("  %s = %s\n", FullName(kSettings[index]).c_str(), ValueText(value).c_str());
    return 0;
  }
  return UsageError("config", "unknown profile \"" + name + "\" (default, low-latency)");
}

int RunCheck() {
  const std::string path = RegistryPath(nullptr);
  const Scan scan = ScanFile(path);
  if (!scan.exists) {
    std::printf(
        "%s: not there yet; the library uses the defaults and writes them at the next open\n",
        path.c_str());
    return 0;
  }
  std::vector<Problem> problems = scan.problems;
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const Reading r = Read(scan, i);
    if (r.source == Reading::Missing) continue;  // written back, nothing wrong with the file
    const std::string replacement = Replacement(kSettings[i], r, scan.text[i]);
    if (!replacement.empty()) {
      problems.push_back({*scan.line[i], LineRef(*scan.line[i]) + ": " + FullName(kSettings[i]) +
                                             " " + replacement});
    }
  }
  if (problems.empty()) {
    std::printf("%s: every line can be used\n", path.c_str());
    return 0;
  }
  std::printf("%s: %zu problem(s)\n", path.c_str(), problems.size());
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.line < b.line; });
  for (const Problem& p : problems)
    std::printf("  %s\n", p.text.c_str());
  return EXIT_RUNTIME_FAILURE;
}

}  // namespace

std::string RegistryPath(std::string* why) {
  std::string reason;
  std::string path;
  const char* explicitPath = getenv("BCSP_REGISTRY");
  const char* xdg = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  if (explicitPath != nullptr && explicitPath[0] != '\0') {
    path = explicitPath;
    reason = "from BCSP_REGISTRY";
  } else if (xdg != nullptr && xdg[0] == '/') {
    path = std::string(xdg) + "/bcsp/registry.reg";
    reason = "from XDG_CONFIG_HOME (BCSP_REGISTRY is not set)";
  } else if (home != nullptr && home[0] != '\0') {
    path = std::string(home) + "/.config/bcsp/registry.reg";
    reason = "from HOME (neither BCSP_REGISTRY nor an absolute XDG_CONFIG_HOME is set)";
  } else {
    passwd pw;
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      path = std::string(found->pw_dir) + "/.config/bcsp/registry.reg";
      reason = "from the password database's home directory (HOME is not set)";
    } else {
      reason = "neither BCSP_REGISTRY, XDG_CONFIG_HOME nor a home directory is known";
    }
  }
  if (why != nullptr) *why = reason;
  return path;
}

void WarnAboutRegistry(const std::string& what) {
  const Scan scan = ScanFile(RegistryPath(nullptr));
  if (!scan.exists) return;
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const Reading r = Read(scan, i);
    if (r.source == Reading::Missing) continue;
    const std::string replacement = Replacement(kSettings[i], r, scan.text[i]);
    if (!replacement.empty()) {
      std::fprintf(stderr, "bcsp %s: warning: registry value %s %s\n", what.c_str(),
                   FullName(kSettings[i]).c_str(), replacement.c_str());
    }
  }
}

void AddConfigCommand(CLI::App& app, CommandTable& table) {
  auto command = std::make_shared<std::string>();
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* config = table.Add(
      app, "config",
      "Show, check and change the registry file the library reads at every open (serial "
      "time-outs, thread priorities)",
      [command, args]() -> int {
        const std::vector<std::string>& a = *args;
        auto want = [&](size_t n, const char* usage) {
          if (a.size() == n) return true;
          UsageError("config", std::string("usage: bcsp config ") + usage);
          return false;
        };
        if (*command == "path") return want(0, "path") ? RunPath() : EXIT_USAGE_ERROR;
        if (*command == "show") return want(0, "show") ? RunShow() : EXIT_USAGE_ERROR;
        if (*command == "check") return want(0, "check") ? RunCheck() : EXIT_USAGE_ERROR;
        if (*command == "set") {
          return want(2, "set NAME VALUE") ? RunSet(a[0], a[1]) : EXIT_USAGE_ERROR;
        }
        if (*command == "profile") {
          return want(1, "profile default|low-latency") ? RunProfile(a[0]) : EXIT_USAGE_ERROR;
        }
        return EXIT_USAGE_ERROR;  // the option's check refused it already
      });
  config
      ->add_option("ACTION", *command,
                   "path: the file in use and why; show: every value and its source; set NAME "
                   "VALUE; profile default|low-latency (the five time-outs); check: lines the "
                   "library cannot use and what it uses instead")
      ->check(CLI::IsMember({"path", "show", "set", "profile", "check"}))
      ->required();
  config->add_option("ARGS", *args, "NAME VALUE for set, the profile's name for profile");
  config->footer("Values: " + SettingNames() +
                 " (priorities 0 to 255, time-outs 0 to 4294967295 ms, AdaptiveAckTimeout 0 or 1; "
                 "decimal or 0x...).");
}

}  // namespace bcsp_tools

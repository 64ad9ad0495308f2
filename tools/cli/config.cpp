// bcsp config: the registry file the library reads at every open (serial time-outs and
// thread priorities). The file is found, read, refused and scanned by the POSIX backend's own
// reader (reg_file.h), and written through its registry services under the file's lock, so
// what this shows is what an open reads and a file the library ignores is reported as such.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "commands.h"
#include "platform/posix/reg_file.h"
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

bool EqualNoCase(const std::string& a, const std::string& b) {
  return bcsp_reg::EqualNoCase(a, b);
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

// A setting as the library reads it: the last line for it in its key, its data decoded as the
// backend decodes them and read into 4 zeroed bytes.
struct Reading {
  enum Source { Missing, Unparsable, TooLong, File } source = Missing;
  uint32_t value = 0;
  size_t line = 0;   // 1-based; 0 when missing
  std::string text;  // its data, as written
};

struct Scan {
  bool exists = false;
  int refusal = 0;  // EINVAL or EFBIG: the library ignores the file
  std::vector<Reading> readings = std::vector<Reading>(std::size(kSettings));
  std::vector<Problem> problems;
};

// Text from the file as it can be printed: control characters and bytes above 0x7E as \xNN,
// so a hand-made (or hostile) file cannot drive the terminal.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out;
}

std::string LineRef(size_t n) {
  return "line " + std::to_string(n);
}

std::string OurKey(const char* key) {
  return std::string(kKeyPrefix) + key;
}

Reading Decode(size_t number, std::string_view data) {
  Reading r;
  r.line = number;
  r.text.assign(data);
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  if (!bcsp_reg::DecodeData(data, &type, &bytes)) {
    r.source = Reading::Unparsable;
  } else if (bytes.size() > 4) {
    r.source = Reading::TooLong;
  } else {
    r.source = Reading::File;
    bytes.resize(4, 0);
    r.value = static_cast<uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16)) |
              (static_cast<uint32_t>(bytes[3]) << 24);
  }
  return r;
}

// Reads the file with the backend's own reader and scanner: the same refusals, the same
// lines, the same values.
Scan ScanFile(const std::string& path) {
  Scan scan;
  bcsp_reg::FileText file;
  const int err = path.empty() ? ENOENT : bcsp_reg::ReadFile(path, &file);
  if (err == ENOENT) return scan;
  scan.exists = true;
  if (err != 0) {
    scan.refusal = err;
    return scan;
  }
  const std::string ours[2] = {OurKey("Priority"), OurKey("Timeout")};
  bcsp_reg::Scanner scanner(file.text);
  for (bcsp_reg::Line line; scanner.Next(&line);) {
    if (line.kind == bcsp_reg::Line::BrokenSection) {
      scan.problems.push_back({line.number, LineRef(line.number) +
                                                ": a key line without its closing ']': \"" +
                                                Printable(line.text) + "\""});
      continue;
    }
    const bool inOurs =
        EqualNoCase(std::string(line.key), ours[0]) || EqualNoCase(std::string(line.key), ours[1]);
    if (!inOurs) continue;  // another key's business
    if (line.kind == bcsp_reg::Line::Other) {
      scan.problems.push_back(
          {line.number, LineRef(line.number) +
                            ": cannot be used (not \"Name\"=dword:XXXXXXXX): \"" +
                            Printable(line.text) + "\""});
      continue;
    }
    if (line.kind != bcsp_reg::Line::Value || line.name.empty()) continue;
    const std::string name(line.name);
    bool known = false;
    for (size_t i = 0; i < std::size(kSettings); ++i) {
      const Setting& s = kSettings[i];
      if (!EqualNoCase(name, s.name) || !EqualNoCase(std::string(line.key), OurKey(s.key))) {
        continue;
      }
      known = true;
      // As a .reg import does, the last line for a value wins.
      Reading& r = scan.readings[i];
      if (r.line != 0) {
        scan.problems.push_back({r.line, LineRef(r.line) + ": " + FullName(s) +
                                             " is set again on " + LineRef(line.number) +
                                             ", which the library reads"});
      }
      r = Decode(line.number, line.data);
    }
    if (!known) {
      scan.problems.push_back({line.number, LineRef(line.number) + ": unknown value \"" +
                                                Printable(name) + "\", not read by the library"});
    }
  }
  return scan;
}

// What the library does with a file it ignores.
std::string IgnoredText(const Scan& scan) {
  return "ignored by the library (" + bcsp_reg::RefusalReason(scan.refusal) +
         "): every value is its default and the file is never rewritten";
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
      return "\"" + Printable(written) + "\" does not parse: the library uses " +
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

// Decimal, or hex after 0x: a leading 0 does not make it octal ("010" is ten).
bool ParseNumber(const std::string& text, uint32_t max, uint32_t* value) {
  std::string_view digits = text;
  unsigned base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    v = v * base + d;
    if (v > max) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// EINVAL and EFBIG come from the file's checks: a file the library ignores (when the key
// cannot be opened), or a change that would make the file larger than the library reads.
std::string WriteError(int err, bool opening) {
  if (bcsp_reg::IsRefusal(err) && opening) {
    return "the file is ignored by the library (" + bcsp_reg::RefusalReason(err) + ")";
  }
  if (err == EFBIG) return "the file would be " + bcsp_reg::RefusalReason(err);
  return std::strerror(err);
}

bool Write(const std::vector<std::pair<size_t, uint32_t>>& values, std::string* error) {
  for (const auto& [index, value] : values) {
    const Setting& s = kSettings[index];
    PlatRegKey key = 0;
    if (!PlatRegCreateKey(PLAT_HKEY_LOCAL_MACHINE, KeyPath(s), &key)) {
      *error = "cannot open the key " + std::string(s.key) + " in " + RegistryPath(nullptr) + ": " +
               WriteError(static_cast<int>(PlatGetLastError()), true);
      return false;
    }
    const std::wstring name = Wide(s.name);
    const bool ok = PlatRegSetDword(key, name.c_str(), value);
    const int err = static_cast<int>(PlatGetLastError());
    PlatRegCloseKey(key);
    if (!ok) {
      *error = "cannot write " + FullName(s) + " to " + RegistryPath(nullptr) + ": " +
               WriteError(err, false);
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
  std::printf("registry file %s%s\n", path.c_str(),
              !scan.exists        ? " (not there yet)"
              : scan.refusal != 0 ? (" " + IgnoredText(scan)).c_str()
                                  : "");
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const Setting& s = kSettings[i];
    const Reading& r = scan.readings[i];
    const std::string replacement =
        scan.refusal != 0 ? "the file is ignored" : Replacement(s, r, r.text);
    const bool fromFile = r.source == Reading::File;
    std::printf(
        "%-38s %-24s %s\n", FullName(s).c_str(),
        ValueText(fromFile ? r.value : s.defaultValue).c_str(),
        fromFile
            ? ("file, " + LineRef(r.line) + (replacement.empty() ? "" : "; " + replacement)).c_str()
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
  if (scan.refusal != 0) {
    std::printf("%s: %s\n", path.c_str(), IgnoredText(scan).c_str());
    return EXIT_RUNTIME_FAILURE;
  }
  std::vector<Problem> problems = scan.problems;
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const Reading& r = scan.readings[i];
    if (r.source == Reading::Missing) continue;  // written back, nothing wrong with the file
    const std::string replacement = Replacement(kSettings[i], r, r.text);
    if (!replacement.empty()) {
      problems.push_back(
          {r.line, LineRef(r.line) + ": " + FullName(kSettings[i]) + " " + replacement});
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
  bcsp_reg::Location where = bcsp_reg::FindRegistryFile();
  if (why != nullptr) *why = where.why;
  return where.path;
}

void WarnAboutRegistry(const std::string& what) {
  const std::string path = RegistryPath(nullptr);
  const Scan scan = ScanFile(path);
  if (!scan.exists) return;
  if (scan.refusal != 0) {
    std::fprintf(stderr, "bcsp %s: warning: registry file %s %s\n", what.c_str(), path.c_str(),
                 IgnoredText(scan).c_str());
    return;
  }
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const Reading& r = scan.readings[i];
    if (r.source == Reading::Missing) continue;
    const std::string replacement = Replacement(kSettings[i], r, r.text);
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

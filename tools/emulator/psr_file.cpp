#include "psr_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

namespace bcsp_tools {

namespace {

#ifdef _WIN32
constexpr int kOpenFlags = O_RDONLY | O_BINARY;
#else
// Non-blocking, so a FIFO is opened (and then refused) instead of waiting for a writer.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
#endif

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && Space(s.back()))
    s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to four hex digits ("0x" allowed).
std::optional<uint16_t> Hex16(std::string_view t) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  if (t.empty() || t.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : t) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<uint16_t>(value);
}

// One line without its comment and line end: an entry, or the reason it is none.
std::optional<PsrEntry> ParseLine(std::string_view line, std::string* why) {
  const size_t eq = line.find('=');
  if (line[0] != '&' || eq == std::string_view::npos) {
    *why = "expected \"&KEY = WORD...\"";
    return std::nullopt;
  }
  const std::string_view keyText = Trim(line.substr(1, eq - 1));
  std::optional<uint16_t> key = Hex16(keyText);
  if (!key) {
    *why = "bad key \"" + EscapeText(std::string(keyText)) + "\" (up to four hex digits)";
    return std::nullopt;
  }
  PsrEntry entry{0, *key, {}};
  std::string_view rest = line.substr(eq + 1);
  while (true) {
    rest = Trim(rest);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !Space(rest[end]))
      ++end;
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    std::optional<uint16_t> w = Hex16(word);
    if (!w) {
      *why = "bad value word \"" + EscapeText(std::string(word)) + "\" (up to four hex digits)";
      return std::nullopt;
    }
    if (entry.value.size() == PSR_MAX_VALUE_WORDS) {
      *why = "more than " + std::to_string(PSR_MAX_VALUE_WORDS) + " value words";
      return std::nullopt;
    }
    entry.value.push_back(*w);
  }
  if (entry.value.empty()) {
    *why = "no value for key &" + EscapeText(std::string(keyText));
    return std::nullopt;
  }
  return entry;
}

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
#ifdef S_ISFIFO
  if (S_ISFIFO(mode)) return "a FIFO";
#endif
#ifdef S_ISBLK
  if (S_ISBLK(mode)) return "a block device";
#endif
#ifdef S_ISSOCK
  if (S_ISSOCK(mode)) return "a socket";
#endif
  return "not a regular file";
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at `p` (its code point in *cp), or 0.
size_t Utf8Sequence(const uint8_t* p, size_t n, uint32_t* cp) {
  size_t length;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2;
    *cp = p[0] & 0x1F;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3;
    *cp = p[0] & 0x0F;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4;
    *cp = p[0] & 0x07;
  } else {
    return 0;
  }
  if (n < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (p[i] & 0x3F);
  }
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (*cp < smallest[length] || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return length;
}

// C1 controls act as escapes on some terminals; bidirectional controls reorder the line.
bool Unsafe(uint32_t cp) {
  return cp <= 0x9F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

}  // namespace

std::string EscapeText(const std::string& text, size_t limit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t count = text.size();
  std::string out;
  char escape[12];
  size_t shown = 0;
  for (size_t i = 0; i < count; ++shown) {
    if (shown == limit) return out + "...";
    const uint8_t c = bytes[i];
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else {
      uint32_t cp = 0;
      const size_t length = c >= 0x80 ? Utf8Sequence(bytes + i, count - i, &cp) : 0;
      if (length != 0 && !Unsafe(cp)) {
        out.append(text, i, length);
      } else if (length != 0) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
        out += escape;
      } else {
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        out += escape;
      }
      i += length != 0 ? length : 1;
    }
  }
  return out;
}

PsrFile ParsePsr(const std::string& text) {
  PsrFile out;
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++number;
    auto bad = [&out, number](std::string why) {
      if (out.errors.size() < PSR_MAX_ERRORS) {
        out.errors.push_back({number, std::move(why)});
      } else {
        ++out.moreErrors;
      }
    };
    if (line.size() > PSR_MAX_LINE) {
      bad("line longer than " + std::to_string(PSR_MAX_LINE) + " bytes");
      continue;
    }
    if (size_t c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
    line = Trim(line);
    if (line.empty()) continue;
    std::string why;
    std::optional<PsrEntry> entry = ParseLine(line, &why);
    if (!entry) {
      bad(std::move(why));
      continue;
    }
    entry->line = number;
    out.entries.push_back(std::move(*entry));
  }
  return out;
}

bool ReadPsrFile(const std::string& path, PsrFile* out, std::string* error, bool* missing) {
  if (missing != nullptr) *missing = false;
  const int fd = open(path.c_str(), kOpenFlags);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  bool ok = false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = path + " is " + FileKind(st.st_mode) + ", not a .psr file";
  } else if (static_cast<unsigned long long>(st.st_size) > PSR_MAX_BYTES) {
    *error =
        path + " is larger than a .psr file may be (" + std::to_string(PSR_MAX_BYTES) + " bytes)";
  } else {
    try {
      // One byte more than the cap, so a file that grows meanwhile is still caught.
      text.resize(PSR_MAX_BYTES + 1);
      size_t got = 0;
      ok = true;
      while (got < text.size()) {
        const auto n = read(fd, text.data() + got, static_cast<unsigned>(text.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          *error = "cannot read " + path + ": " + std::strerror(errno);
          ok = false;
          break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      if (ok && got > PSR_MAX_BYTES) {
        *error = path + " is larger than a .psr file may be (" + std::to_string(PSR_MAX_BYTES) +
                 " bytes)";
        ok = false;
      }
      if (ok) {
        text.resize(got);
        *out = ParsePsr(text);
      }
    } catch (const std::bad_alloc&) {
      *error = "cannot read " + path + ": out of memory";
      ok = false;
    }
  }
  close(fd);
  return ok;
}

std::string FormatPsr(const PsTable& table,
                      const std::function<std::string(uint16_t key)>& comment) {
  std::string out;
  char buffer[16];
  for (const auto& [key, words] : table) {
    std::snprintf(buffer, sizeof buffer, "&%04x =", key);
    out += buffer;
    for (uint16_t w : words) {
      std::snprintf(buffer, sizeof buffer, " %04x", w);
      out += buffer;
    }
    const std::string note = comment ? comment(key) : "";
    if (!note.empty()) out += " // " + note;
    out += '\n';
  }
  return out;
}

}  // namespace bcsp_tools

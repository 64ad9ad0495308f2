/*
 * Locates the registry text file, loads it as bounded UTF-8, cuts it into classified lines and
 * converts value data between text and bytes. FindRegistryFile supplies the path, ReadFile turns
 * the bytes on disk into text plus the encoding found, and Scanner::Next walks that text. The data
 * of a value line stays raw until DecodeData is called on it, so a caller pays for decoding just
 * the value it wants. DwordLine goes the other way and writes a line that the scanner and
 * DecodeData read back. Between calls, state lives in the Scanner alone; its lines are views, so
 * the text must outlive the scanner and stay unedited while it runs.
 */
#include "platform/posix/reg_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/common/wide_format.h"
#include "platform/posix/descriptor.h"

namespace bcsp_reg {

namespace {

// Folds ASCII letters without consulting the locale. Bytes of multi-byte UTF-8 characters pass
// unchanged, so key and value names outside ASCII must match exactly.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// '\r' is not a blank here: Scanner::Next takes line ends off itself, and a stray '\r' inside a
// line stays part of its text.
bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 1..maxDigits hex digits making up the whole of `text`.
bool ParseHex(std::string_view text, size_t maxDigits, uint32_t* value) {
  // The callers' limits of 2 and 8 digits keep the result within a byte and within 32 bits, so the
  // shift below loses nothing.
  if (text.empty() || text.size() > maxDigits) return false;
  uint32_t v = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

// A quoted string with \\ and \" escapes starting at text[*pos] == '"', unescaped into *out.
// On success *pos is just past the closing quote.
bool ParseQuoted(std::string_view text, size_t* pos, std::string* out) {
  size_t i = *pos;
  if (i >= text.size() || text[i] != '"') return false;
  out->clear();
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    // A backslash before any other character stands for itself, so "C:\temp" keeps its backslash.
    // Skipping the escaped character here is also what stops \" from ending the string.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      out->push_back(text[++i]);
    } else {
      out->push_back(c);
    }
  }
  // No closing quote: *pos is unchanged, but *out already holds what was read so far.
  return false;
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  // An empty list is a valid value of zero bytes. An empty item in a longer list is not: "01,"
  // fails on the nothing after its comma, with 01 left in *out.
  if (Trim(text).empty()) return true;
  for (;;) {
    const size_t comma = text.find(',');
    uint32_t byte = 0;
    // Blanks around an item are dropped here, which absorbs the indentation of continued lines:
    // "0a,  ff" gives 0A FF.
    if (!ParseHex(Trim(text.substr(0, comma)), 2, &byte)) return false;
    out->push_back(static_cast<uint8_t>(byte));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

void AppendUtf16(std::vector<uint8_t>* out, uint32_t unit) {
  out->push_back(static_cast<uint8_t>(unit & 0xFF));
  out->push_back(static_cast<uint8_t>(unit >> 8));
}

std::vector<uint8_t> ToUtf16Sz(const std::string& utf8) {
  std::vector<uint8_t> out;
  for (wchar_t wc : bcsp_platform::Utf8ToWide(utf8)) {
    uint32_t c = static_cast<uint32_t>(wc);
    // A wchar_t can hold a whole code point here, so those above U+FFFF are split into a surrogate
    // pair. U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00, stored as
    // 3D D8 00 DE.
    if (c >= 0x10000) {
      c -= 0x10000;
      AppendUtf16(&out, 0xD800 | (c >> 10));
      AppendUtf16(&out, 0xDC00 | (c & 0x3FF));
    } else {
      AppendUtf16(&out, c);
    }
  }
  // The terminator is part of the data, so even an empty string yields two bytes and a size query
  // counts them.
  AppendUtf16(&out, 0);
  return out;
}

void AppendUtf8(std::string* out, uint32_t c) {
  // Each branch covers the code points that fit its byte count. U+00E9 takes two: 0xC0 | 3 and
  // 0x80 | 0x29, giving C3 A9.
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16LE to UTF-8 in one pass; a lone surrogate becomes U+FFFD, an odd last byte is dropped.
std::string FromUtf16Le(std::string_view bytes) {
  std::string out;
  // Three bytes per unit is the upper bound, as a surrogate pair spends two units on four bytes;
  // the string therefore does not reallocate while it grows.
  out.reserve(bytes.size() / 2 * 3);
  auto unit = [&bytes](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8);
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t c = unit(i);
    // The bounds test comes before unit(i + 2), which would otherwise read past the end when a
    // high surrogate is the last unit. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(&out, c);
  }
  return out;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

Location FindRegistryFile() {
  Location where;
  const char* explicitPath = getenv("BCSP_REGISTRY");
  const char* xdg = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  if (explicitPath != nullptr && explicitPath[0] != '\0') {
    where.path = explicitPath;
    where.why = "from BCSP_REGISTRY";
  } else if (xdg != nullptr && xdg[0] == '/') {
    where.path = std::string(xdg) + "/bcsp/registry.reg";
    where.why = "from XDG_CONFIG_HOME (BCSP_REGISTRY is not set)";
  } else if (home != nullptr && home[0] != '\0') {
    where.path = std::string(home) + "/.config/bcsp/registry.reg";
    where.why = "from HOME (neither BCSP_REGISTRY nor an absolute XDG_CONFIG_HOME is set)";
  } else {
    passwd pw;
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // strings of pw point into buffer, which is why the path is copied out within this block.
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
      where.path = std::string(found->pw_dir) + "/.config/bcsp/registry.reg";
      where.why = "from the password database's home directory (HOME is not set)";
    } else {
      where.why = "neither BCSP_REGISTRY, XDG_CONFIG_HOME nor a home directory is known";
    }
  }
  // With no home directory known the path is still empty; the registry backend reports that as
  // ENOENT.
  return where;
}

bool IsRefusal(int err) {
  return err == EINVAL || err == EFBIG;
}

std::string RefusalReason(int err) {
  if (err == EINVAL) return "not a regular file";
  if (err == EFBIG) return "larger than " + std::to_string(kMaxFileBytes) + " bytes";
  return std::strerror(err);
}

int ReadFile(const std::string& path, FileText* out) {
  // Looked at before it is opened: a FIFO (whose open for reading would wait for a writer) or
  // a device (/dev/zero is endless) is never opened at all.
  if (stat(path.c_str(), &out->st) != 0) return errno;
  // out->st is filled before either refusal, because the backend remembers a refused file by its
  // identity and so warns once while the file stays the same.
  if (!S_ISREG(out->st.st_mode)) return EINVAL;
  if (out->st.st_size > static_cast<off_t>(kMaxFileBytes)) return EFBIG;
  // O_NONBLOCK in case it was swapped for a FIFO meanwhile; what was opened is checked again.
  const int fd =
      bcsp_posix::KeepAboveStdio(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd < 0) return errno;
  int err = 0;
  std::string raw;
  // Replaces the earlier stat, so out->st describes the file actually opened even if the path was
  // switched in between.
  if (fstat(fd, &out->st) != 0) {
    err = errno;
  } else if (!S_ISREG(out->st.st_mode)) {
    err = EINVAL;
  } else {
    raw.reserve(static_cast<size_t>(std::min<off_t>(out->st.st_size, kMaxFileBytes)));
    char buffer[8192];
    for (;;) {
      const ssize_t r = read(fd, buffer, sizeof buffer);
      if (r > 0) {
        raw.append(buffer, static_cast<size_t>(r));
        // Tested after every chunk, so raw exceeds the cap by at most one buffer of 8192 bytes.
        if (raw.size() > kMaxFileBytes) {  // grown since it was looked at: still bounded
          err = EFBIG;
          break;
        }
      } else if (r == 0) {
        break;
      } else if (errno != EINTR) {
        err = errno;
        break;
      }
    }
  }
  close(fd);
  if (err != 0) return err;
  if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFF &&
      static_cast<uint8_t>(raw[1]) == 0xFE) {
    out->encoding = Encoding::Utf16Le;
    // The cap counts bytes on disk. Two bytes of UTF-16 can become three of UTF-8, so this text
    // may be longer than kMaxFileBytes; EncodedSize is what a save is measured by.
    out->text = FromUtf16Le(std::string_view(raw).substr(2));
  } else if (std::string_view(raw).starts_with(kUtf8Bom)) {
    out->encoding = Encoding::Utf8Bom;
    raw.erase(0, kUtf8Bom.size());
    out->text = std::move(raw);
  } else {
    out->encoding = Encoding::Utf8;
    out->text = std::move(raw);
  }
  return 0;
}

std::string_view ByteOrderMark(Encoding encoding) {
  // Utf16Le gets no mark, since such a file is written back as plain UTF-8.
  return encoding == Encoding::Utf8Bom ? kUtf8Bom : std::string_view();
}

size_t EncodedSize(const std::string& text, Encoding encoding) {
  return text.size() + ByteOrderMark(encoding).size();
}

std::string_view LineEndOf(std::string_view text) {
  const size_t nl = text.find('\n');
  // The nl > 0 test guards a text that starts with a newline, where no byte precedes it.
  if (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') return "\r\n";
  return "\n";
}

bool Scanner::Next(Line* line) {
  // Whole blank lines are passed over byte by byte, counted but not reported: a file of
  // newlines costs one pass at memory speed.
  for (size_t p = pos_; p < text_.size(); ++p) {
    const char c = text_[p];
    if (c == '\n') {
      ++number_;
      // pos_ moves only past complete blank lines, so the indentation of the next line with
      // content still belongs to that line and counts in its begin offset.
      pos_ = p + 1;
    } else if (!IsBlank(c) && !(c == '\r' && (p + 1 == text_.size() || text_[p + 1] == '\n'))) {
      break;
    }
  }
  if (pos_ >= text_.size()) return false;
  Line& l = *line;
  // One physical line from `at`: where its text ends (before "\n" or "\r\n", or a last "\r")
  // and where the next one starts.
  auto physical = [this](size_t at, size_t* textEnd, size_t* next) {
    size_t nl = text_.find('\n', at);
    *next = nl == std::string_view::npos ? text_.size() : nl + 1;
    if (nl == std::string_view::npos) nl = text_.size();
    if (nl > at && text_[nl - 1] == '\r') --nl;
    *textEnd = nl;
  };
  l.begin = pos_;
  l.number = ++number_;
  physical(pos_, &l.end, &l.next);
  l.key = section_;
  l.name = {};
  l.data = {};
  std::string_view logical = text_.substr(l.begin, l.end - l.begin);
  const std::string_view first = Trim(logical);
  pos_ = l.next;
  if (first.empty()) {
    l.kind = Line::Blank;
    l.text = first;
    return true;
  }
  // Long data wraps onto further lines after a trailing backslash. The joined line grows at
  // its end only, so a file of continuation lines costs time linear in its size.
  if (first[0] == '"' || first[0] == '@') {
    bool joined = false;
    for (;;) {
      // Blanks after the backslash are ignored, so the line still continues. On the last line of
      // the text there is nothing to join and the backslash stays in the data.
      while (!logical.empty() && IsBlank(logical.back()))
        logical.remove_suffix(1);
      if (logical.empty() || logical.back() != '\\' || l.next >= text_.size()) break;
      logical.remove_suffix(1);
      if (!joined) {
        logical_.assign(logical);
        joined = true;
      } else {
        // From the second join on, logical views logical_ itself from its start, so cutting to its
        // length drops the backslash and the blanks behind it in place.
        logical_.resize(logical.size());
      }
      size_t textEnd = 0;
      size_t next = 0;
      physical(l.next, &textEnd, &next);
      logical_.append(text_.substr(l.next, textEnd - l.next));
      ++number_;
      // The end moves along with each joined line, so replacing begin..end swaps a value wrapped
      // over three lines as a whole and keeps the last line's own line end.
      l.end = textEnd;
      l.next = next;
      // Taken anew after each append, which may have moved the string's storage.
      logical = logical_;
    }
    pos_ = l.next;
  }
  l.text = Trim(logical);
  const std::string_view t = l.text;
  l.kind = Line::Other;
  if (t[0] == ';') {
    l.kind = Line::Comment;
  } else if (t == "Windows Registry Editor Version 5.00" || t == "REGEDIT4") {
    l.kind = Line::Header;
  } else if (t[0] == '[') {
    if (t.size() < 2 || t.back() != ']') {
      l.kind = Line::BrokenSection;
      // Clearing the section makes the lines that follow Other instead of Value, so they are not
      // credited to the key before this one.
      section_ = {};
    } else if (t.size() > 2 && t[1] == '-') {
      l.kind = Line::DeletedSection;
      section_ = {};
    } else {
      std::string_view key = t.substr(1, t.size() - 2);
      while (!key.empty() && key.back() == '\\')
        key.remove_suffix(1);
      l.kind = Line::Section;
      // This view points into text_, as bracketed lines are never joined, so it stays valid over
      // later calls. "[]" leaves it empty, and then no value lines are recognised below it.
      section_ = key;
    }
    l.key = section_;
  } else if (!section_.empty()) {
    size_t at = 0;
    bool named = true;
    if (t[0] == '@') {
      name_.clear();
      at = 1;
    } else {
      named = ParseQuoted(t, &at, &name_);
    }
    while (named && at < t.size() && IsBlank(t[at]))
      ++at;
    if (named && at < t.size() && t[at] == '=') {
      l.kind = Line::Value;
      // Points into name_, which the next value line overwrites; a caller that keeps a name must
      // copy it.
      l.name = name_;
      l.data = Trim(t.substr(at + 1));
    }
  }
  return true;
}

bool DecodeData(std::string_view data, uint32_t* type, std::vector<uint8_t>* bytes) {
  // When the result is false, *bytes may hold part of a list and *type may already be set, so
  // neither may be used.
  bytes->clear();
  if (StartsNoCase(data, "dword:")) {
    uint32_t v = 0;
    // Fewer than eight digits are accepted: dword:3e8 is 1000 and gives the bytes E8 03 00 00.
    if (!ParseHex(Trim(data.substr(6)), 8, &v)) return false;
    *type = 4;  // REG_DWORD
    *bytes = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
              static_cast<uint8_t>(v >> 24)};
    return true;
  }
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    std::string s;
    // Anything but blanks after the closing quote rejects the value, so "a"b does not pass as a.
    if (!ParseQuoted(data, &pos, &s) || !Trim(data.substr(pos)).empty()) return false;
    *type = 1;  // REG_SZ
    *bytes = ToUtf16Sz(s);
    return true;
  }
  if (StartsNoCase(data, "hex:")) {
    *type = 3;  // REG_BINARY
    return ParseHexBytes(data.substr(4), bytes);
  }
  if (StartsNoCase(data, "hex(")) {
    // The type is hexadecimal and may not contain blanks: hex(10): is type 16.
    const size_t close = data.find("):", 4);
    uint32_t t = 0;
    if (close == std::string_view::npos || !ParseHex(data.substr(4, close - 4), 8, &t)) {
      return false;
    }
    *type = t;
    return ParseHexBytes(data.substr(close + 2), bytes);
  }
  return false;
}

std::string DwordLine(std::string_view name, uint32_t value) {
  std::string out;
  if (name.empty()) {
    out = "@";
  } else {
    out = "\"";
    for (char c : name) {
      // Escapes exactly the two characters that ParseQuoted unescapes, so a name survives being
      // written and read again.
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  char hex[16];
  // Eight digits and the terminator fit the buffer; 1000 is written as 000003e8.
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(value));
  return out + "=dword:" + hex;
}

}  // namespace bcsp_reg

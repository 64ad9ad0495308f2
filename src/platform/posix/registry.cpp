// Registry kept in a text file in the .reg export format, so an administrator can read and
// edit it by hand and import it on Windows:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\QEL Corporation\Corvane\Drivers\BCSP\Timeout]
//   "ReadTotalTimeoutConstant"=dword:000003e8
//
// Where the file lives: $BCSP_REGISTRY when set and not empty; otherwise
// $XDG_CONFIG_HOME/bcsp/registry.reg when XDG_CONFIG_HOME is an absolute path; otherwise
// $HOME/.config/bcsp/registry.reg (the home directory from the password database when HOME
// is unset). Missing directories are created.
//
// The file is read afresh by every call, so hand edits show at once. Changes are read,
// modified and written under an flock() on "<file>.lock" (serialising processes and threads
// alike) and saved atomically (temporary file in the same directory, fsync, rename). Reading,
// and opening a key the file already has, need neither the lock nor write access, so a
// read-only file still configures the port (its missing values are then not written back).
// Lines that do not parse (comments, damage) are kept as they stand; a value that does not
// parse counts as missing and is replaced in place when it is set. Key paths and value names
// match without regard to ASCII case. The file is written as UTF-8; a UTF-16 file (as
// regedit exports) is read and written back as UTF-8.
//
// Last-error codes are errno values: ENOENT for a missing value, ERANGE for a buffer that is
// too small, EBADF for an unknown key handle.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/wide_format.h"
#include "support/platform.h"

namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
constexpr char kRootName[] = "HKEY_LOCAL_MACHINE";

void Fail(int code) {
  PlatSetLastError(static_cast<uint32_t>(code));
}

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

bool StartsNoCase(const std::string& text, size_t pos, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (pos + i >= text.size() || Lower(text[pos + i]) != Lower(prefix[i])) return false;
  }
  return true;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsSpace(s[b]))
    ++b;
  while (e > b && IsSpace(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses 1..maxDigits hex digits making up the whole of `text`.
bool ParseHex(const std::string& text, size_t maxDigits, uint32_t* value) {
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

// A quoted string with \\ and \" escapes, starting at text[*pos] == '"'. On success *pos is
// just past the closing quote.
bool ParseQuoted(const std::string& text, size_t* pos, std::string* out) {
  size_t i = *pos;
  if (i >= text.size() || text[i] != '"') return false;
  out->clear();
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      out->push_back(text[++i]);
    } else {
      out->push_back(c);
    }
  }
  return false;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void AppendUtf16(std::vector<uint8_t>* out, uint32_t unit) {
  out->push_back(static_cast<uint8_t>(unit & 0xFF));
  out->push_back(static_cast<uint8_t>(unit >> 8));
}

std::vector<uint8_t> ToUtf16Sz(const std::string& utf8) {
  std::vector<uint8_t> out;
  for (wchar_t wc : bcsp_platform::Utf8ToWide(utf8)) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x10000) {
      c -= 0x10000;
      AppendUtf16(&out, 0xD800 | (c >> 10));
      AppendUtf16(&out, 0xDC00 | (c & 0x3FF));
    } else {
      AppendUtf16(&out, c);
    }
  }
  AppendUtf16(&out, 0);
  return out;
}

std::string FromUtf16Le(const std::string& bytes) {
  std::wstring text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t c =
        static_cast<uint8_t>(bytes[i]) | (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      const uint32_t low =
          static_cast<uint8_t>(bytes[i + 2]) | (uint32_t{static_cast<uint8_t>(bytes[i + 3])} << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    text.push_back(static_cast<wchar_t>(c));
  }
  return bcsp_platform::WideToUtf8(text);
}

// One logical line of the file: a section header, a value (possibly continued over several
// physical lines with a trailing backslash) or anything else, kept as it stands.
struct Entry {
  enum Kind { Other, Section, Value } kind = Other;
  std::vector<std::string> lines;  // physical lines, without their line ends
  std::string key;                 // Section: the key path; Value: its section's key path
  std::string name;                // Value: the name, unescaped ("" for the default value)
  bool parsed = false;             // Value: the data could be read
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct Document {
  std::vector<Entry> entries;
  bool crlf = false;  // written back with the line ends it was read with
  mode_t mode = 0644;
};

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  if (Trim(text).empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    uint32_t byte = 0;
    if (!ParseHex(Trim(text.substr(start, comma - start)), 2, &byte)) return false;
    out->push_back(static_cast<uint8_t>(byte));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The data part of a value line: dword:, "text", hex: or hex(N):. False for anything else,
// the deletion mark "-" included.
bool ParseData(const std::string& text, Entry* e) {
  if (StartsNoCase(text, 0, "dword:")) {
    uint32_t v = 0;
    if (!ParseHex(Trim(text.substr(6)), 8, &v)) return false;
    e->type = PLAT_REG_DWORD;
    e->data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 24)};
    return true;
  }
  if (!text.empty() && text[0] == '"') {
    size_t pos = 0;
    std::string s;
    if (!ParseQuoted(text, &pos, &s) || !Trim(text.substr(pos)).empty()) return false;
    e->type = PLAT_REG_SZ;
    e->data = ToUtf16Sz(s);
    return true;
  }
  if (StartsNoCase(text, 0, "hex:")) {
    e->type = PLAT_REG_BINARY;
    return ParseHexBytes(text.substr(4), &e->data);
  }
  if (StartsNoCase(text, 0, "hex(")) {
    const size_t close = text.find("):", 4);
    uint32_t type = 0;
    if (close == std::string::npos || !ParseHex(text.substr(4, close - 4), 8, &type)) return false;
    e->type = type;
    return ParseHexBytes(text.substr(close + 2), &e->data);
  }
  return false;
}

// Classifies a logical line; `section` is the key of the section it is in ("" for none).
void ParseEntry(const std::string& logical, std::string* section, Entry* e) {
  const std::string line = Trim(logical);
  if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
    std::string key = line.substr(1, line.size() - 2);
    if (!key.empty() && key[0] == '-') {  // a deletion section names no key of ours
      section->clear();
      return;
    }
    while (!key.empty() && key.back() == '\\')
      key.pop_back();
    e->kind = Entry::Section;
    e->key = key;
    *section = key;
    return;
  }
  if (section->empty() || line.empty()) return;
  size_t pos = 0;
  std::string name;
  if (line[0] == '@') {
    pos = 1;
  } else if (!ParseQuoted(line, &pos, &name)) {
    return;
  }
  while (pos < line.size() && IsSpace(line[pos]))
    ++pos;
  if (pos >= line.size() || line[pos] != '=') return;
  e->kind = Entry::Value;
  e->key = *section;
  e->name = name;
  e->parsed = ParseData(Trim(line.substr(pos + 1)), e);
  if (!e->parsed) e->data.clear();
}

Document Parse(std::string text) {
  Document doc;
  if (text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF &&
      static_cast<uint8_t>(text[1]) == 0xFE) {
    text = FromUtf16Le(text.substr(2));
  } else if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text.erase(0, 3);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      doc.crlf = true;
    }
    lines.push_back(line);
    start = end + 1;
  }

  std::string section;
  for (size_t i = 0; i < lines.size();) {
    Entry e;
    e.lines.push_back(lines[i]);
    std::string logical = lines[i];
    const std::string first = Trim(lines[i]);
    ++i;
    // Long hex data wraps onto indented lines after a trailing backslash.
    if (!first.empty() && (first[0] == '"' || first[0] == '@')) {
      for (std::string t = Trim(logical); !t.empty() && t.back() == '\\' && i < lines.size();
           t = Trim(logical)) {
        logical = t.substr(0, t.size() - 1) + lines[i];
        e.lines.push_back(lines[i]);
        ++i;
      }
    }
    ParseEntry(logical, &section, &e);
    doc.entries.push_back(std::move(e));
  }
  return doc;
}

std::string Serialise(const Document& doc) {
  const char* end = doc.crlf ? "\r\n" : "\n";
  std::string out;
  for (const Entry& e : doc.entries) {
    for (const std::string& line : e.lines) {
      out += line;
      out += end;
    }
  }
  return out;
}

std::string RegistryFile() {
  const char* explicitPath = getenv("BCSP_REGISTRY");
  if (explicitPath != nullptr && explicitPath[0] != '\0') return explicitPath;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/bcsp/registry.reg";
  std::string home;
  if (const char* h = getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else {
    passwd pw;
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return std::string();
  return home + "/.config/bcsp/registry.reg";
}

std::string DirectoryOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

int MakeDirectories(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (dir != "/" && dir != ".") {
    if (int err = MakeDirectories(DirectoryOf(dir))) return err;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return 0;
}

// 0 with *doc filled (empty when the file does not exist yet), or an errno value.
int Load(const std::string& file, Document* doc) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return errno;
    *doc = Document();
    return 0;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t r = read(fd, buffer, sizeof buffer);
    if (r > 0) {
      text.append(buffer, static_cast<size_t>(r));
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      close(fd);
      return err;
    }
  }
  struct stat st;
  const bool haveMode = fstat(fd, &st) == 0;
  close(fd);
  *doc = Parse(std::move(text));
  if (haveMode) doc->mode = st.st_mode & 07777;
  return 0;
}

int WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

int Save(const std::string& file, const Document& doc) {
  std::string temp = file + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = WriteAll(fd, Serialise(doc));
  if (err == 0 && fchmod(fd, doc.mode) != 0) err = errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable.
  const int dir = open(DirectoryOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

// Exclusive hold on "<file>.lock" for one read-modify-write.
class FileLock {
 public:
  explicit FileLock(const std::string& file) {
    fd_ = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int Error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

ptrdiff_t FindSection(const Document& doc, const std::string& key) {
  for (size_t i = 0; i < doc.entries.size(); ++i) {
    const Entry& e = doc.entries[i];
    if (e.kind == Entry::Section && EqualNoCase(e.key, key)) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// The line that decides the value: the last one with this name in any section of the key,
// as an import would leave it. -1 when there is none.
ptrdiff_t FindValue(const Document& doc, const std::string& key, const std::string& name) {
  ptrdiff_t found = -1;
  for (size_t i = 0; i < doc.entries.size(); ++i) {
    const Entry& e = doc.entries[i];
    if (e.kind == Entry::Value && EqualNoCase(e.key, key) && EqualNoCase(e.name, name)) {
      found = static_cast<ptrdiff_t>(i);
    }
  }
  return found;
}

bool IsBlank(const Entry& e) {
  return e.lines.size() == 1 && Trim(e.lines[0]).empty();
}

Entry MakeLine(const std::string& text) {
  Entry e;
  e.lines.push_back(text);
  return e;
}

// Adds an empty section for `key` at the end, with the header first in an empty file.
void AppendSection(Document* doc, const std::string& key) {
  if (doc->entries.empty()) doc->entries.push_back(MakeLine(kHeader));
  if (!IsBlank(doc->entries.back())) doc->entries.push_back(MakeLine(""));
  Entry e = MakeLine("[" + key + "]");
  e.kind = Entry::Section;
  e.key = key;
  doc->entries.push_back(std::move(e));
}

std::string ValueName(const wchar_t* name) {
  return name != nullptr ? bcsp_platform::WideToUtf8(name) : std::string();
}

std::string ValueLine(const std::string& name, uint32_t value) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(value));
  return (name.empty() ? std::string("@") : Quote(name)) + "=dword:" + hex;
}

// Open key handles: the key path each stands for.
struct Keys {
  std::mutex lock;
  std::map<PlatRegKey, std::string> paths;
  PlatRegKey next = 1;
};

Keys& OpenKeys() {
  static Keys keys;
  return keys;
}

bool KeyPath(PlatRegKey key, std::string* path) {
  Keys& k = OpenKeys();
  std::lock_guard<std::mutex> guard(k.lock);
  const auto it = k.paths.find(key);
  if (it == k.paths.end()) return false;
  *path = it->second;
  return true;
}

// The file as it stands now (empty when it does not exist yet); 0 or an errno value.
int LoadCurrent(Document* doc) {
  const std::string file = RegistryFile();
  if (file.empty()) return ENOENT;
  return Load(file, doc);
}

// One read-modify-write of the file under its lock, making its directory first. `edit`
// changes the document and says whether there is anything to save. 0 or an errno value.
int EditFile(const std::function<bool(Document* doc)>& edit) {
  const std::string file = RegistryFile();
  if (file.empty()) return ENOENT;
  if (int err = MakeDirectories(DirectoryOf(file))) return err;
  FileLock lock(file);
  if (int err = lock.Error()) return err;
  Document doc;
  if (int err = Load(file, &doc)) return err;
  return edit(&doc) ? Save(file, doc) : 0;
}

}  // namespace

bool PlatRegCreateKey(uint32_t root, const wchar_t* path, PlatRegKey* key) {
  if (key == nullptr || path == nullptr || root != PLAT_HKEY_LOCAL_MACHINE) {
    Fail(EINVAL);
    return false;
  }
  *key = 0;
  std::string sub = bcsp_platform::WideToUtf8(path);
  while (!sub.empty() && sub.front() == '\\')
    sub.erase(0, 1);
  while (!sub.empty() && sub.back() == '\\')
    sub.pop_back();
  const std::string full = sub.empty() ? std::string(kRootName) : kRootName + ("\\" + sub);

  // A key already in the file needs no write, so a file that may be read but not written or
  // locked (an administrator's, in a directory the process may not write) still serves.
  Document current;
  if (LoadCurrent(&current) != 0 || FindSection(current, full) < 0) {
    // One section is enough: in this format a key's parents exist by implication.
    const int err = EditFile([&full](Document* doc) {
      if (FindSection(*doc, full) >= 0) return false;  // added meanwhile
      AppendSection(doc, full);
      return true;
    });
    if (err != 0) {
      Fail(err);
      return false;
    }
  }
  Keys& k = OpenKeys();
  std::lock_guard<std::mutex> guard(k.lock);
  *key = k.next++;
  k.paths[*key] = full;
  return true;
}

// As the platform registry does, a null `data` asks only for the type and size.
bool PlatRegQueryValue(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
                       uint32_t* size) {
  if (size == nullptr) {
    Fail(EINVAL);
    return false;
  }
  std::string path;
  if (!KeyPath(key, &path)) {
    Fail(EBADF);
    return false;
  }
  Document doc;
  if (int err = LoadCurrent(&doc)) {
    Fail(err);
    return false;
  }
  const ptrdiff_t at = FindValue(doc, path, ValueName(name));
  if (at < 0 || !doc.entries[static_cast<size_t>(at)].parsed) {
    // A hand-edited value that does not parse is about to be replaced by its default: say so.
    if (at >= 0)
      PlatDebugOutput(
          L"[QEL BCSP]WARNING : Registry value %s does not parse; its default is used.\r\n", name);
    Fail(ENOENT);
    return false;
  }
  const Entry& e = doc.entries[static_cast<size_t>(at)];
  const uint32_t needed = static_cast<uint32_t>(e.data.size());
  if (type != nullptr) *type = e.type;
  const uint32_t room = *size;
  *size = needed;
  if (data == nullptr) return true;
  if (room < needed) {
    Fail(ERANGE);
    return false;
  }
  PlatCopyBytes(data, e.data.data(), needed);
  return true;
}

bool PlatRegSetDword(PlatRegKey key, const wchar_t* name, uint32_t value) {
  std::string path;
  if (!KeyPath(key, &path)) {
    Fail(EBADF);
    return false;
  }
  const std::string wanted = ValueName(name);
  const int err = EditFile([&path, &wanted, value](Document* doc) {
    const ptrdiff_t at = FindValue(*doc, path, wanted);
    if (at >= 0) {
      // In place, under the spelling the file already uses.
      Entry& e = doc->entries[static_cast<size_t>(at)];
      e.lines.assign(1, ValueLine(e.name, value));
      return true;
    }
    ptrdiff_t section = FindSection(*doc, path);
    if (section < 0) {  // removed by hand since the key was opened
      AppendSection(doc, path);
      section = static_cast<ptrdiff_t>(doc->entries.size()) - 1;
    }
    // After the section's last non-blank line, keeping the blank line before the next one.
    size_t insert = static_cast<size_t>(section) + 1;
    for (size_t i = insert; i < doc->entries.size() && doc->entries[i].kind != Entry::Section;
         ++i) {
      if (!IsBlank(doc->entries[i])) insert = i + 1;
    }
    doc->entries.insert(doc->entries.begin() + static_cast<ptrdiff_t>(insert),
                        MakeLine(ValueLine(wanted, value)));
    return true;
  });
  if (err != 0) {
    Fail(err);
    return false;
  }
  return true;
}

void PlatRegCloseKey(PlatRegKey key) {
  Keys& k = OpenKeys();
  std::lock_guard<std::mutex> guard(k.lock);
  k.paths.erase(key);
}

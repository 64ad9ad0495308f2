// Registry kept in a text file in the .reg export format, so an administrator can read and
// edit it by hand and import it on Windows:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\QEL Corporation\Corvane\Drivers\BCSP\Timeout]
//   "ReadTotalTimeoutConstant"=dword:000003e8
//
// Where the file lives, how it is read and how its lines are scanned: reg_file.h, shared with
// the bcsp program, so both read and refuse files alike. Missing directories are created.
//
// Every call looks at the file afresh, so hand edits show at once; it is read again only when
// it has changed (device, inode, size, modification and change times), so an open reads it
// once. Only a regular file of at most 1 MiB is read: a larger one, a FIFO, a directory or a
// device is ignored with one warning ("Registry file ... ignored"), every key open fails, the
// port keeps its defaults, and the file is not rewritten (no lock file is made beside it).
// No service throws. Changes are read, modified and written under an flock() on
// "<file>.lock" (serialising processes and threads alike) and saved atomically (temporary
// file in the same directory, fsync, rename). Reading, and opening a key the file already
// has, need neither the lock nor write access, so a read-only file still configures the port
// (its missing values are then not written back).
//
// A change splices the text: every line it does not touch keeps its bytes and its own line
// end (a file of mixed CRLF and LF lines stays so), added lines take the first line's end, a
// UTF-8 byte-order mark stays. A change that would take the file past 1 MiB is refused with
// EFBIG and nothing is written, so the library never makes a file its next open ignores.
// Lines that do not parse (comments, damage) are kept as they stand; a value that does not
// parse counts as missing and is replaced in place when it is set. Key paths and value names
// match without regard to ASCII case. A UTF-16 file (as regedit exports) is read and written
// back as UTF-8.
//
// Last-error codes are errno values: ENOENT for a missing value, ERANGE for a buffer that is
// too small, EBADF for an unknown key handle.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/wide_format.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/reg_file.h"
#include "support/platform.h"

namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
constexpr char kRootName[] = "HKEY_LOCAL_MACHINE";

using bcsp_reg::EqualNoCase;
using bcsp_reg::Line;

void Fail(int code) {
  PlatSetLastError(static_cast<uint32_t>(code));
}

// The file as text; edits splice it, so every line not edited keeps its bytes and line end.
struct Document {
  std::string text;
  bcsp_reg::Encoding encoding = bcsp_reg::Encoding::Utf8;
  mode_t mode = 0644;
};

// The line that decides a value: the last one with this name in any section of the key, as an
// import would leave it; and where a new value of the key goes: after the last line that is
// not blank of the key's first section, keeping the blank line before whatever comes next
// (npos when the key has no section). Both in one pass over the text.
struct Found {
  bool found = false;
  bool parsed = false;
  size_t begin = 0;
  size_t end = 0;
  std::string name;  // as the file spells it
  uint32_t type = 0;
  std::vector<uint8_t> data;
  size_t insertAt = std::string::npos;
};

Found FindValue(const std::string& text, const std::string& key, const std::string& name) {
  Found f;
  std::string data;
  bool inFirstSection = false;
  bool sectionSeen = false;
  bcsp_reg::Scanner scanner(text);
  for (Line line; scanner.Next(&line);) {
    switch (line.kind) {
      case Line::Blank:
        continue;
      case Line::Section:
      case Line::DeletedSection:
      case Line::BrokenSection:
        inFirstSection = false;
        if (!sectionSeen && line.kind == Line::Section && EqualNoCase(line.key, key)) {
          inFirstSection = sectionSeen = true;
          f.insertAt = line.next;
        }
        continue;
      default:
        break;
    }
    if (inFirstSection) f.insertAt = line.next;
    if (line.kind != Line::Value || !EqualNoCase(line.key, key) || !EqualNoCase(line.name, name))
      continue;
    f.found = true;
    f.begin = line.begin;
    f.end = line.end;
    f.name.assign(line.name);
    data.assign(line.data);
  }
  if (f.found) f.parsed = bcsp_reg::DecodeData(data, &f.type, &f.data);
  return f;
}

bool HasSection(const std::string& text, const std::string& key) {
  bcsp_reg::Scanner scanner(text);
  for (Line line; scanner.Next(&line);) {
    if (line.kind == Line::Section && EqualNoCase(line.key, key)) return true;
  }
  return false;
}

// Inserts one line at `at`, the start of a line or the end of the text, ending it with the
// file's line end (and ending a last line that has none first).
void InsertLine(std::string* text, size_t at, const std::string& line) {
  const std::string end(bcsp_reg::LineEndOf(*text));
  std::string added;
  if (at == text->size() && !text->empty() && text->back() != '\n') added = end;
  added += line;
  added += end;
  text->insert(at, added);
}

bool LastLineIsBlank(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t nl = text.rfind('\n');
  const std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  return last.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Adds an empty section for `key` at the end, with the header first in an empty file and a
// blank line before it otherwise.
void AppendSection(std::string* text, const std::string& key) {
  if (text->empty()) {
    InsertLine(text, 0, kHeader);
  }
  if (!LastLineIsBlank(*text)) InsertLine(text, text->size(), "");
  InsertLine(text, text->size(), "[" + key + "]");
}

// Writes the value over the line that decides it (under the spelling the file uses) or adds
// it to the key's section, adding the section when it is missing. `f` is what FindValue found
// in this text.
void PutDword(Document* doc, const Found& f, const std::string& key, const std::string& name,
              uint32_t value) {
  if (f.found) {
    doc->text.replace(f.begin, f.end - f.begin, bcsp_reg::DwordLine(f.name, value));
    return;
  }
  size_t at = f.insertAt;
  if (at == std::string::npos) {  // removed by hand since the key was opened
    AppendSection(&doc->text, key);
    at = doc->text.size();
  }
  InsertLine(&doc->text, at, bcsp_reg::DwordLine(name, value));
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

// What tells one state of the file from another without reading it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;

  static FileIdentity Of(const struct stat& st) {
    FileIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.ctimeNs = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    return id;
  }
  bool operator==(const FileIdentity&) const = default;
};

// The last file read (or refused) and what came of it. An open queries the file about nine
// times; while it stays as it was, it is read once, and a refusal is reported once.
struct Snapshot {
  std::mutex lock;
  std::string file;
  FileIdentity id;
  int err = 0;
  std::shared_ptr<const Document> doc;
};

Snapshot& LastRead() {
  static Snapshot snapshot;
  return snapshot;
}

void Remember(const std::string& file, const FileIdentity& id, int err,
              std::shared_ptr<const Document> doc) {
  Snapshot& last = LastRead();
  std::lock_guard<std::mutex> guard(last.lock);
  last.file = file;
  last.id = id;
  last.err = err;
  last.doc = std::move(doc);
}

// 0 with *doc set (empty when the file does not exist yet), or an errno value: EFBIG for a
// file above the cap, EINVAL for anything but a regular file, each ignored with one
// diagnostic and never rewritten.
int Load(const std::string& file, std::shared_ptr<const Document>* doc) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    *doc = std::make_shared<const Document>();
    return 0;
  }
  {
    Snapshot& last = LastRead();
    std::lock_guard<std::mutex> guard(last.lock);
    if (last.file == file && last.id == FileIdentity::Of(st)) {
      *doc = last.doc;
      return last.err;
    }
  }
  bcsp_reg::FileText read;
  const int err = bcsp_reg::ReadFile(file, &read);
  if (err == ENOENT) {
    *doc = std::make_shared<const Document>();
    return 0;
  }
  if (bcsp_reg::IsRefusal(err)) {
    const std::wstring why = bcsp_platform::Utf8ToWide(bcsp_reg::RefusalReason(err));
    PlatDebugOutput(L"[QEL BCSP]WARNING : Registry file %s ignored (%s); defaults used.\r\n",
                    bcsp_platform::Utf8ToWide(file).c_str(), why.c_str());
    Remember(file, FileIdentity::Of(read.st), err, nullptr);
    return err;
  }
  if (err != 0) return err;
  auto parsed = std::make_shared<Document>();
  parsed->text = std::move(read.text);
  parsed->encoding = read.encoding;
  parsed->mode = read.st.st_mode & 07777;
  Remember(file, FileIdentity::Of(read.st), 0, parsed);
  *doc = std::move(parsed);
  return 0;
}

int WriteAll(int fd, std::string_view text) {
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

// EFBIG, and nothing written, for a document the next read would refuse as too large.
int Save(const std::string& file, Document&& doc) {
  if (bcsp_reg::EncodedSize(doc.text, doc.encoding) > bcsp_reg::kMaxFileBytes) return EFBIG;
  std::string temp = file + ".XXXXXX";
  const int fd = bcsp_posix::KeepAboveStdio(mkostemp(temp.data(), O_CLOEXEC));
  if (fd < 0) return errno;
  int err = WriteAll(fd, bcsp_reg::ByteOrderMark(doc.encoding));
  if (err == 0) err = WriteAll(fd, doc.text);
  if (err == 0 && fchmod(fd, doc.mode) != 0) err = errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return err;
  }
  // Under the file's lock, so the file is still what was just written: the next query needs
  // no read.
  struct stat st;
  if (stat(file.c_str(), &st) == 0) {
    Remember(file, FileIdentity::Of(st), 0, std::make_shared<const Document>(std::move(doc)));
  }
  // Make the rename itself durable.
  const int dir = bcsp_posix::KeepAboveStdio(
      open(DirectoryOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    fd_ = bcsp_posix::KeepAboveStdio(
        open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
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

std::string ValueName(const wchar_t* name) {
  return name != nullptr ? bcsp_platform::WideToUtf8(name) : std::string();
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

std::string RegistryFile() {
  return bcsp_reg::FindRegistryFile().path;
}

// The file as it stands now (empty when it does not exist yet); 0 or an errno value.
int LoadCurrent(std::shared_ptr<const Document>* doc) {
  const std::string file = RegistryFile();
  if (file.empty()) return ENOENT;
  return Load(file, doc);
}

// One read-modify-write of the file under its lock, making its directory first. `edit`
// changes the document and says whether there is anything to save. 0 or an errno value.
int EditFile(const std::function<bool(Document* doc)>& edit) {
  const std::string file = RegistryFile();
  if (file.empty()) return ENOENT;
  std::shared_ptr<const Document> current;
  // A refused file is left alone, without a lock file beside it (it may be /dev/zero).
  if (int err = Load(file, &current)) return err;
  if (int err = MakeDirectories(DirectoryOf(file))) return err;
  FileLock lock(file);
  if (int err = lock.Error()) return err;
  if (int err = Load(file, &current)) return err;
  // With room for what an edit adds, so the copy is never reallocated while it grows.
  Document doc;
  doc.text.reserve(current->text.size() + 1024);
  doc.text = current->text;
  doc.encoding = current->encoding;
  doc.mode = current->mode;
  return edit(&doc) ? Save(file, std::move(doc)) : 0;
}

// What a query copies out: the value's type and bytes, or the error of a value that cannot
// be read into `room` bytes (ENOENT: missing or unparsable; ERANGE: too large).
int CopyOut(const Found& f, uint32_t* type, void* data, uint32_t* size) {
  if (!f.found || !f.parsed) return ENOENT;
  const uint32_t needed = static_cast<uint32_t>(f.data.size());
  if (type != nullptr) *type = f.type;
  const uint32_t room = *size;
  *size = needed;
  if (data == nullptr) return 0;
  if (room < needed) return ERANGE;
  PlatCopyBytes(data, f.data.data(), needed);
  return 0;
}

}  // namespace

static bool CreateKey(uint32_t root, const wchar_t* path, PlatRegKey* key) {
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
  std::string full = sub.empty() ? std::string(kRootName) : kRootName + ("\\" + sub);

  // A key already in the file needs no write, so a file that may be read but not written or
  // locked (an administrator's, in a directory the process may not write) still serves.
  std::shared_ptr<const Document> current;
  if (const int err = LoadCurrent(&current)) {
    // An unreadable, oversized or irregular file is left alone: no key, and the caller keeps
    // its defaults.
    Fail(err);
    return false;
  }
  if (!HasSection(current->text, full)) {
    // One section is enough: in this format a key's parents exist by implication.
    const int err = EditFile([&full](Document* doc) {
      if (HasSection(doc->text, full)) return false;  // added meanwhile
      AppendSection(&doc->text, full);
      return true;
    });
    if (err != 0) {
      Fail(err);
      return false;
    }
  }
  // The handle is given out only once its entry is in the map: a failed insertion (no
  // memory) leaves neither an entry nor a handle behind.
  Keys& k = OpenKeys();
  std::lock_guard<std::mutex> guard(k.lock);
  k.paths.emplace(k.next, std::move(full));
  *key = k.next++;
  return true;
}

// As the platform registry does, a null `data` asks only for the type and size.
static bool QueryValue(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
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
  std::shared_ptr<const Document> doc;
  if (int err = LoadCurrent(&doc)) {
    Fail(err);
    return false;
  }
  const Found f = FindValue(doc->text, path, ValueName(name));
  // A hand-edited value that does not parse is about to be replaced by its default: say so.
  if (f.found && !f.parsed) {
    PlatDebugOutput(
        L"[QEL BCSP]WARNING : Registry value %s does not parse; its default is used.\r\n", name);
  }
  if (int err = CopyOut(f, type, data, size)) {
    Fail(err);
    return false;
  }
  return true;
}

static bool SetDword(PlatRegKey key, const wchar_t* name, uint32_t value) {
  std::string path;
  if (!KeyPath(key, &path)) {
    Fail(EBADF);
    return false;
  }
  const std::string wanted = ValueName(name);
  const int err = EditFile([&path, &wanted, value](Document* doc) {
    PutDword(doc, FindValue(doc->text, path, wanted), path, wanted, value);
    return true;
  });
  if (err != 0) {
    Fail(err);
    return false;
  }
  return true;
}

// A value present is read without the lock, as any query; a missing one is looked for again
// under the lock and written only when still missing, so a value that another thread or
// process (bcsp config set) wrote meanwhile is read rather than overwritten.
static bool QueryOrSetDword(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
                            uint32_t* size, uint32_t fallback) {
  if (size == nullptr || data == nullptr) {
    Fail(EINVAL);
    return false;
  }
  const uint32_t room = *size;
  if (QueryValue(key, name, type, data, size)) return true;
  const int queryErr = static_cast<int>(PlatGetLastError());
  if (queryErr != ENOENT && queryErr != ERANGE) return false;  // no key, or a refused file
  std::string path;
  if (!KeyPath(key, &path)) {
    Fail(EBADF);
    return false;
  }
  const std::string wanted = ValueName(name);
  int readErr = queryErr;
  const int err = EditFile([&](Document* doc) {
    const Found f = FindValue(doc->text, path, wanted);
    *size = room;
    readErr = CopyOut(f, type, data, size);
    if (readErr == 0) return false;
    PutDword(doc, f, path, wanted, fallback);
    return true;
  });
  if (readErr == 0) return true;
  Fail(err != 0 ? err : readErr);
  return false;
}

// The services never throw: the parse and the bookkeeping allocate, and no memory (or any
// other exception of the library) becomes a failure with ENOMEM, so nothing unwinds into the
// core or across the C interface.
template <typename Body>
static bool Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    Fail(ENOMEM);
    return false;
  }
}

bool PlatRegCreateKey(uint32_t root, const wchar_t* path, PlatRegKey* key) {
  return Guarded([&] { return CreateKey(root, path, key); });
}

bool PlatRegQueryValue(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
                       uint32_t* size) {
  return Guarded([&] { return QueryValue(key, name, type, data, size); });
}

bool PlatRegSetDword(PlatRegKey key, const wchar_t* name, uint32_t value) {
  return Guarded([&] { return SetDword(key, name, value); });
}

bool PlatRegQueryOrSetDword(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
                            uint32_t* size, uint32_t fallback) {
  return Guarded([&] { return QueryOrSetDword(key, name, type, data, size, fallback); });
}

void PlatRegCloseKey(PlatRegKey key) {
  Guarded([key] {
    Keys& k = OpenKeys();
    std::lock_guard<std::mutex> guard(k.lock);
    k.paths.erase(key);
    return true;
  });
}

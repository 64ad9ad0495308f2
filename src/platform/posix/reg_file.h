// The .reg text file behind the POSIX registry: where it lives, how it is read, and the one
// scanner of its lines. The backend (registry.cpp) and the bcsp program's `config`, `hci` and
// `demo` use these same functions, so they find the same file, refuse the same files and read
// every line the same way.
//
// Bounds: only a regular file of at most kMaxFileBytes is read (a FIFO, a device or a
// directory is refused from its stat alone and never opened for reading); scanning is linear
// in the file's size and keeps one logical line at a time, so a file of any shape up to the
// cap costs a few milliseconds and about twice its size in memory. Lines need no cap of their
// own: the file's cap bounds them. Nothing here throws except std::bad_alloc.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bcsp_reg {

// The largest file read, and the largest one written: a change that would make the file
// larger is refused (EFBIG), so the next open never finds a file it ignores. The file holds
// seven values and is well under a kilobyte.
constexpr size_t kMaxFileBytes = size_t{1} << 20;  // 1 MiB

struct Location {
  std::string path;  // empty when no file can be named
  std::string why;   // which setting chose it, in words
};
// $BCSP_REGISTRY when set and not empty; otherwise $XDG_CONFIG_HOME/bcsp/registry.reg when
// XDG_CONFIG_HOME is an absolute path; otherwise $HOME/.config/bcsp/registry.reg (the home
// directory from the password database when HOME is unset or empty).
Location FindRegistryFile();

enum class Encoding { Utf8, Utf8Bom, Utf16Le };

struct FileText {
  std::string text;  // UTF-8 without the byte-order mark, line ends as they stand
  Encoding encoding = Encoding::Utf8;
  struct stat st {};  // of the file read, or of the file refused
};

// 0 with *out filled; ENOENT when there is no file; EINVAL for anything but a regular file;
// EFBIG for a file above kMaxFileBytes (also one that grows past it while it is read); any
// other errno value for a failure to read. out->st describes the file for the refusals too.
int ReadFile(const std::string& path, FileText* out);
// EINVAL and EFBIG: the file is there, and the library ignores it.
bool IsRefusal(int err);
// "not a regular file", "larger than 1048576 bytes", or the error's text.
std::string RefusalReason(int err);

// The file is written as UTF-8, behind this byte-order mark ("" or the UTF-8 one, when the
// file had it). A UTF-16 file (as regedit exports) is written back as UTF-8.
std::string_view ByteOrderMark(Encoding encoding);
size_t EncodedSize(const std::string& text, Encoding encoding);

// The line end of the file's first line ("\r\n" or "\n"; "\n" for a file without one), which
// lines added to the file take. Lines already there keep their own.
std::string_view LineEndOf(std::string_view text);

// One logical line: a physical line, or a value continued over several physical lines by a
// trailing backslash.
struct Line {
  enum Kind {
    Blank,           // nothing but blanks: only a last line without its line end
    Comment,         // ; ...
    Header,          // "Windows Registry Editor Version 5.00" or "REGEDIT4"
    Section,         // [key]
    DeletedSection,  // [-key]: names no key; what follows belongs to none
    BrokenSection,   // [key without its closing bracket; what follows belongs to no key
    Value,           // "name"=data or @=data inside a section
    Other,           // anything else, kept as it stands
  };
  Kind kind = Other;
  size_t begin = 0;       // offset of its first byte
  size_t end = 0;         // offset just past its text (its line end excluded)
  size_t next = 0;        // offset of the next line (past its line end)
  size_t number = 0;      // 1-based number of its first physical line
  std::string_view text;  // the logical line without surrounding blanks
  std::string_view key;   // Section: its key path; otherwise the key of the section it is in
  std::string_view name;  // Value: the name, unescaped ("" for @)
  std::string_view data;  // Value: what follows '=', without surrounding blanks
};

// Walks the logical lines of a text in order, passing over blank lines (which no reader
// needs) except a blank last line without a line end. The views of a Line stay valid until the next
// call of Next. Quoted names take \\ and \" escapes. Key paths are as written, without the
// trailing backslashes.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  // False at the end of the text.
  bool Next(Line* line);

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t number_ = 0;
  std::string_view section_;
  std::string logical_;  // a continued line, joined
  std::string name_;
};

// The data of a value line: dword:XXXXXXXX (1 to 8 hex digits), "text" (REG_SZ, stored as
// UTF-16LE with its terminator), hex:.. (REG_BINARY) or hex(N):.. (type N), each hex list
// of 1- or 2-digit bytes separated by commas. False for anything else, the deletion mark "-"
// included.
bool DecodeData(std::string_view data, uint32_t* type, std::vector<uint8_t>* bytes);

// A value line as the library writes it: "name"=dword:xxxxxxxx (@ for the default value).
std::string DwordLine(std::string_view name, uint32_t value);

bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace bcsp_reg

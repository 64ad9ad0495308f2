// The .psr text format of a persistent store: "&01be = 0ebf" (a key, then its value words,
// all hex), "//" comments, blank lines. The one reader and writer of the format: the
// emulator's `--ps` file and `bcsp bccmd psload`/`pscheck` go through it alike.
//
// Bounded against hostile files: only regular files are read, at most PSR_MAX_BYTES of them,
// a line longer than PSR_MAX_LINE is one error (not read), a value takes at most
// PSR_MAX_VALUE_WORDS words, and only the first PSR_MAX_ERRORS bad lines are kept (the rest
// are counted). Time and memory are linear in the file's size; nothing throws.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bcsp_tools {

using PsWords = std::vector<uint16_t>;
using PsTable = std::map<uint16_t, PsWords>;

constexpr size_t PSR_MAX_BYTES = 1 << 20;  // a whole chip's store is a few KB
constexpr size_t PSR_MAX_LINE = 4096;      // bytes, without the line end
// What one BCCMD answer can carry back (a vendor event holds 255 bytes). So every file the
// emulator writes stays under both caps: 1023 keys of 120 words are about 620 KB.
constexpr size_t PSR_MAX_VALUE_WORDS = 120;
constexpr size_t PSR_MAX_ERRORS = 20;

struct PsrEntry {
  int line = 0;  // 1-based
  uint16_t key = 0;
  PsWords value;
};
struct PsrError {
  int line = 0;
  std::string message;  // file text in it has its control characters escaped
};
struct PsrFile {
  std::vector<PsrEntry> entries;  // in file order; a key given twice appears twice
  std::vector<PsrError> errors;   // the first PSR_MAX_ERRORS bad lines, in file order
  size_t moreErrors = 0;          // bad lines past those
  bool HasErrors() const { return !errors.empty(); }
};

PsrFile ParsePsr(const std::string& text);

// Reads and parses a file. False, with `error` naming the path and the reason, for a file
// that cannot be opened, is not a regular file (a FIFO, a device, a directory) or is larger
// than PSR_MAX_BYTES; `missing` (when given) is then set for a file that does not exist.
bool ReadPsrFile(const std::string& path, PsrFile* out, std::string* error,
                 bool* missing = nullptr);

// One "&kkkk = wwww wwww" line per key, in key order, with " // " and the comment `comment`
// gives a key when there is one.
std::string FormatPsr(const PsTable& table,
                      const std::function<std::string(uint16_t key)>& comment = nullptr);

// Text from a file or a peer, for one line of output: control characters, DEL, C1 controls,
// bidirectional overrides and bytes that are not UTF-8 as escapes ("\x1b", "\u202e"), '\'
// and '"' as "\\" and "\"", other UTF-8 as it is; at most `limit` characters (then "...").
std::string EscapeText(const std::string& text, size_t limit = 32);

}  // namespace bcsp_tools

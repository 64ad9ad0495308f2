// The emulated chip's persistent store (PS): keys of 16-bit words in layered stores, the
// .psr text format that holds them, and the few key names the tools know.
//
// Stores, searched in this order when a read names none (mask 0): RAM (0x0008), the
// implementation level (0x0001), the factory level (0x0002), then the chip's default table
// (ROM, 0x0004, read only). A write that names no store goes to the implementation level,
// as a configuration tool expects a setting to survive a reboot. A cold reset clears RAM; a
// warm reset keeps it. The implementation level may be backed by a .psr file: it is read
// when the store is made and written back after every change to that level.
//
// Not thread-safe: one owner (the emulator's protocol side, or a test).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bcsp_tools {

using PsWords = std::vector<uint16_t>;
using PsTable = std::map<uint16_t, PsWords>;

// ---- .psr text: "&01be = 0ebf" (key, then value words in hex), "//" comments ----

struct PsrEntry {
  int line = 0;  // 1-based
  uint16_t key = 0;
  PsWords value;
};
struct PsrError {
  int line = 0;
  std::string message;
};
struct PsrFile {
  std::vector<PsrEntry> entries;  // in file order; a key given twice appears twice
  std::vector<PsrError> errors;   // lines that could not be read, in file order
};
PsrFile ParsePsr(const std::string& text);
// Reads and parses a file; false with `error` set when it cannot be read.
bool ReadPsrFile(const std::string& path, PsrFile* out, std::string* error);
// One "&kkkk = wwww wwww" line per key, in key order.
std::string FormatPsr(const PsTable& table);

// ---- key names ----

// A key by number ("0x01be", "01be", "&01be", "446") or by name ("bdaddr", "uart_baud").
std::optional<uint16_t> ParsePsKey(const std::string& text);
// The name of a key the table knows, or "" .
std::string PsKeyName(uint16_t key);
// "bdaddr, uart_baud": for help and error text.
std::string PsKeyNames();
// A store by name ("default", "ram", "implementation"/"psi", "factory"/"psf", "rom") or
// number.
std::optional<uint16_t> ParsePsStore(const std::string& text);

// The bdaddr key's four words (LAP high byte, LAP low 16 bits, UAP, NAP) from an address in
// HCI byte order (least significant first), and back.
PsWords BdAddrToPs(const uint8_t (&address)[6]);
bool PsToBdAddr(const PsWords& words, uint8_t (*address)[6]);

// ---- the store ----

enum class PsResult {
  Ok,
  NoValue,   // the key holds nothing in the stores searched
  NoAccess,  // the chip has no such key
  ReadOnly,  // a write to the ROM table only
  BadStore,  // a mask naming no store this chip has
  FileError  // the change was made in memory, but the backing file could not be written
};

// Chips whose default tables the emulator knows: "bc4" (the default) and "bc2".
struct PsChip {
  std::string name;
  uint16_t buildId = 0;
  uint16_t chipVersion = 0;
  uint16_t chipRevision = 0;
  PsTable defaults;
};
// None for a chip the emulator does not know.
std::optional<PsChip> FindPsChip(const std::string& name);
std::string PsChipNames();

class PsStore {
 public:
  explicit PsStore(PsChip chip);

  // Backs the implementation level by `path`: its keys are loaded now (a file that does not
  // exist yet is an empty store). False with `error` for a file that cannot be read or holds
  // lines that cannot be parsed (the store is then left unchanged).
  bool AttachFile(const std::string& path, std::string* error);

  // Keys this chip has: 0x0001 to 0x03FF. Others are refused with NoAccess.
  static bool KnownKey(uint16_t key);

  PsResult Get(uint16_t key, uint16_t store, PsWords* value) const;
  PsResult Set(uint16_t key, uint16_t store, const PsWords& value);
  // Removes the key from the stores named (mask 0: RAM and both persistent levels), so the
  // next read finds the value below, finally the default.
  PsResult Clear(uint16_t key, uint16_t store);

  void ColdReset() { ram_.clear(); }
  const PsChip& Chip() const { return chip_; }

 private:
  bool SaveFile();

  PsChip chip_;
  PsTable ram_;
  PsTable implementation_;
  PsTable factory_;
  std::string path_;
};

}  // namespace bcsp_tools

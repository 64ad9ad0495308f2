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

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ps_keys.h"
#include "psr_file.h"

namespace bcsp_tools {

// The .psr format is psr_file.h; key names are ps_keys.h.

// A store by name ("default", "ram", "implementation"/"psi", "factory"/"psf", "rom") or
// number.
std::optional<uint16_t> ParsePsStore(const std::string& text);

// The bdaddr key's four words (LAP high byte, LAP low 16 bits, UAP, NAP) from an address in
// HCI byte order (least significant first), and back.
PsWords BdAddrToPs(const uint8_t (&address)[6]);
bool PsToBdAddr(const PsWords& words, uint8_t (*address)[6]);
// The device-name key: two bytes a word, low byte first, an odd length padded with a zero
// byte; the name ends at the first zero byte.
PsWords NameToPs(const std::string& name);
std::string PsToName(const PsWords& words);

// ---- the store ----

enum class PsResult {
  Ok,
  NoValue,   // the key holds nothing in the stores searched
  NoAccess,  // the chip has no such key
  ReadOnly,  // a write to the ROM table only
  BadStore,  // a mask naming no store this chip has
  TooBig,    // a value of more than PSR_MAX_VALUE_WORDS words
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
  // exist yet is an empty store). False with `error` for a file that cannot be read (see
  // ReadPsrFile), holds lines that cannot be parsed or keys the chip does not have, or whose
  // directory does not take the file the store is written to (tried now, so a store that
  // could never be saved is refused at start); the store is then left unchanged.
  bool AttachFile(const std::string& path, std::string* error);
  // Told, once per failure, why a change could not be written to the file (the change is
  // kept in memory and the request answered "error").
  void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

  // Keys this chip has: 0x0001 to 0x03FF. Others are refused with NoAccess.
  static bool KnownKey(uint16_t key);

  PsResult Get(uint16_t key, uint16_t store, PsWords* value) const;
  PsResult Set(uint16_t key, uint16_t store, const PsWords& value);
  // Removes the key from the stores named (mask 0: RAM and both persistent levels), so the
  // next read finds the value below, finally the default.
  PsResult Clear(uint16_t key, uint16_t store);
  // The smallest key above `after` that holds a value in the stores named (mask 0: all,
  // the defaults included); none past the last.
  std::optional<uint16_t> Next(uint16_t after, uint16_t store) const;

  // What the chip takes at boot from its keys (none where no key holds a usable value).
  std::optional<std::array<uint8_t, 6>> BootAddress() const;
  std::optional<std::string> BootName() const;

  void ColdReset() { ram_.clear(); }
  const PsChip& Chip() const { return chip_; }

 private:
  // The stores in search order, each with its mask bit.
  std::array<std::pair<uint16_t, const PsTable*>, 4> Layers() const;
  bool SaveFile();
  static bool WriteStoreFile(const std::string& path, const std::string& text, std::string* error);

  PsChip chip_;
  PsTable ram_;
  PsTable implementation_;
  PsTable factory_;
  std::string path_;
  std::function<void(const std::string&)> log_;
};

}  // namespace bcsp_tools

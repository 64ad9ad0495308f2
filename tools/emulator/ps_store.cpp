#include "ps_store.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bccmd_pdu.h"

namespace bcsp_tools {

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr uint16_t kAllStores =
    bccmd::STORE_RAM | bccmd::STORE_IMPLEMENTATION | bccmd::STORE_FACTORY | bccmd::STORE_ROM;

}  // namespace

std::optional<uint16_t> ParsePsStore(const std::string& text) {
  std::string t = Lower(text);
  if (t == "default") return bccmd::STORE_DEFAULT;
  if (t == "ram") return bccmd::STORE_RAM;
  if (t == "implementation" || t == "psi") return bccmd::STORE_IMPLEMENTATION;
  if (t == "factory" || t == "psf") return bccmd::STORE_FACTORY;
  if (t == "rom") return bccmd::STORE_ROM;
  if (t.rfind("0x", 0) == 0 && t.size() > 2 && t.size() <= 6 &&
      t.find_first_not_of("0123456789abcdef", 2) == std::string::npos) {
    return static_cast<uint16_t>(std::stoul(t.substr(2), nullptr, 16));
  }
  if (!t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long v = std::stoul(t);
    if (v <= 0xFFFF) return static_cast<uint16_t>(v);
  }
  return std::nullopt;
}

// The address 17 A5 0E 5B 02 00, in array order, becomes the words 000E A517 005B 0002.
PsWords BdAddrToPs(const uint8_t (&a)[6]) {
  // a[0..2] LAP (least significant first), a[3] UAP, a[4..5] NAP.
  return {a[2], static_cast<uint16_t>(a[0] | (a[1] << 8)), a[3],
          static_cast<uint16_t>(a[4] | (a[5] << 8))};
}

// The inverse of BdAddrToPs. Words 0 and 2 carry a single byte, so a larger value is refused, and
// *a is left untouched.
bool PsToBdAddr(const PsWords& w, uint8_t (*a)[6]) {
  if (w.size() != 4 || w[0] > 0xFF || w[2] > 0xFF) return false;
  (*a)[0] = static_cast<uint8_t>(w[1] & 0xFF);
  (*a)[1] = static_cast<uint8_t>(w[1] >> 8);
  (*a)[2] = static_cast<uint8_t>(w[0]);
  (*a)[3] = static_cast<uint8_t>(w[2]);
  (*a)[4] = static_cast<uint8_t>(w[3] & 0xFF);
  (*a)[5] = static_cast<uint8_t>(w[3] >> 8);
  return true;
}

PsWords NameToPs(const std::string& name) {
  PsWords words((name.size() + 1) / 2, 0);
  for (size_t i = 0; i < name.size(); ++i) {
    words[i / 2] = static_cast<uint16_t>(words[i / 2] |
                                         (static_cast<uint8_t>(name[i]) << (i % 2 == 0 ? 0 : 8)));
  }
  return words;
}

std::string PsToName(const PsWords& words) {
  std::string name;
  for (uint16_t w : words) {
    for (uint8_t b : {static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)}) {
      if (b == 0) return name;
      name += static_cast<char>(b);
    }
  }
  return name;
}

std::optional<PsChip> FindPsChip(const std::string& name) {
  // The emulator's own identities; the BlueCore4 one matches its HCI version answers.
  const uint8_t address[6] = {0x17, 0xA5, 0x0E, 0x5B, 0x02, 0x00};
  PsTable defaults{{bccmd::PSKEY_BDADDR, BdAddrToPs(address)},
                   {bccmd::PSKEY_UART_BAUDRATE, {bccmd::BaudToPs(115200)}}};
  const std::string n = Lower(name);
  if (n.empty() || n == "bc4") return PsChip{"bc4", 0x0C5C, 0x0003, 0x00E2, defaults};
  if (n == "bc2") return PsChip{"bc2", 0x07A3, 0x0002, 0x0028, defaults};
  return std::nullopt;
}

std::string PsChipNames() {
  return "bc4, bc2";
}

PsStore::PsStore(PsChip chip) : chip_(std::move(chip)) {}

bool PsStore::AttachFile(const std::string& path, std::string* error) {
  PsrFile file;
  bool missing = false;
  if (!ReadPsrFile(path, &file, error, &missing) && !missing) return false;
  if (file.HasErrors()) {
    *error = path + ":" + std::to_string(file.errors[0].line) + ": " + file.errors[0].message;
    return false;
  }
  PsTable loaded;
  for (const PsrEntry& e : file.entries) {
    if (!KnownKey(e.key)) {
      char text[64];
      std::snprintf(text, sizeof text, ":%d: the chip has no key &%04x", e.line, e.key);
      *error = path + text;
      return false;
    }
    loaded[e.key] = e.value;
  }
  // Every change is written beside the file and renamed over it: a directory that is missing
  // or refuses that file fails here rather than at the first psset. The file itself is left
  // as it is until a change.
  const std::string temp = path + ".tmp";
  std::FILE* probe = std::fopen(temp.c_str(), "wb");
  if (probe == nullptr) {
    *error = "cannot keep the PS store in " + path + ": cannot create " + temp + ": " +
             std::strerror(errno);
    return false;
  }
  std::fclose(probe);
  std::remove(temp.c_str());
  implementation_ = std::move(loaded);
  path_ = path;
  return true;
}

bool PsStore::KnownKey(uint16_t key) {
  return key >= 0x0001 && key <= 0x03FF;
}

std::array<std::pair<uint16_t, const PsTable*>, 4> PsStore::Layers() const {
  return {{{bccmd::STORE_RAM, &ram_},
           {bccmd::STORE_IMPLEMENTATION, &implementation_},
           {bccmd::STORE_FACTORY, &factory_},
           {bccmd::STORE_ROM, &chip_.defaults}}};
}

PsResult PsStore::Get(uint16_t key, uint16_t store, PsWords* value) const {
  if (!KnownKey(key)) return PsResult::NoAccess;
  const uint16_t mask = store == bccmd::STORE_DEFAULT ? kAllStores : store;
  if ((mask & ~kAllStores) != 0) return PsResult::BadStore;
  for (const auto& [bit, table] : Layers()) {
    if ((mask & bit) == 0) continue;
    auto found = table->find(key);
    if (found != table->end()) {
      *value = found->second;
      return PsResult::Ok;
    }
  }
  return PsResult::NoValue;
}

PsResult PsStore::Set(uint16_t key, uint16_t store, const PsWords& value) {
  if (!KnownKey(key)) return PsResult::NoAccess;
  // Longer values could not be written back to a file the next start would read.
  if (value.size() > PSR_MAX_VALUE_WORDS) return PsResult::TooBig;
  // One store takes the write: the first of the mask in search order.
  if (store == bccmd::STORE_DEFAULT) store = bccmd::STORE_IMPLEMENTATION;
  if ((store & ~(bccmd::STORE_RAM | bccmd::STORE_IMPLEMENTATION | bccmd::STORE_FACTORY |
                 bccmd::STORE_ROM)) != 0) {
    return PsResult::BadStore;
  }
  if (store & bccmd::STORE_RAM) {
    ram_[key] = value;
    return PsResult::Ok;
  }
  if (store & bccmd::STORE_IMPLEMENTATION) {
    implementation_[key] = value;
    return SaveFile() ? PsResult::Ok : PsResult::FileError;
  }
  if (store & bccmd::STORE_FACTORY) {
    factory_[key] = value;
    return PsResult::Ok;
  }
  return PsResult::ReadOnly;
}

PsResult PsStore::Clear(uint16_t key, uint16_t store) {
  if (!KnownKey(key)) return PsResult::NoAccess;
  const uint16_t writable = bccmd::STORE_RAM | bccmd::STORE_IMPLEMENTATION | bccmd::STORE_FACTORY;
  const uint16_t mask = store == bccmd::STORE_DEFAULT ? writable : store;
  // A ROM bit is tolerated beside writable ones and then ignored; alone it gives ReadOnly below.
  if ((mask & ~(writable | bccmd::STORE_ROM)) != 0) return PsResult::BadStore;
  if ((mask & writable) == 0) return PsResult::ReadOnly;
  if (mask & bccmd::STORE_RAM) ram_.erase(key);
  if (mask & bccmd::STORE_FACTORY) factory_.erase(key);
  // The file is rewritten only when a key was really removed. Clearing an absent key is still Ok.
  if ((mask & bccmd::STORE_IMPLEMENTATION) && implementation_.erase(key) != 0) {
    if (!SaveFile()) return PsResult::FileError;
  }
  return PsResult::Ok;
}

std::optional<uint16_t> PsStore::Next(uint16_t after, uint16_t store) const {
  const uint16_t mask = store == bccmd::STORE_DEFAULT ? kAllStores : store;
  std::optional<uint16_t> next;
  for (const auto& [bit, table] : Layers()) {
    if ((mask & bit) == 0) continue;
    auto found = table->upper_bound(after);
    if (found != table->end() && (!next || found->first < *next)) next = found->first;
  }
  return next;
}

std::optional<std::array<uint8_t, 6>> PsStore::BootAddress() const {
  PsWords words;
  uint8_t a[6];
  if (Get(bccmd::PSKEY_BDADDR, bccmd::STORE_DEFAULT, &words) != PsResult::Ok ||
      !PsToBdAddr(words, &a)) {
    return std::nullopt;
  }
  return std::array<uint8_t, 6>{a[0], a[1], a[2], a[3], a[4], a[5]};
}

std::optional<std::string> PsStore::BootName() const {
  PsWords words;
  if (Get(bccmd::PSKEY_DEVICE_NAME, bccmd::STORE_DEFAULT, &words) != PsResult::Ok) {
    return std::nullopt;
  }
  return PsToName(words);
}

bool PsStore::WriteStoreFile(const std::string& path, const std::string& text, std::string* error) {
  // Written beside the file and renamed over it, so a crash never leaves half a store.
  const std::string temp = path + ".tmp";
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  const std::string head = "// PS store of the bcsp emulator, implementation level\n";
  const bool written = std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
                       std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const int writeErrno = errno;
  if (std::fclose(out) != 0 || !written) {
    *error = "cannot write " + temp + ": " + std::strerror(written ? errno : writeErrno);
    std::remove(temp.c_str());
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

bool PsStore::SaveFile() {
  if (path_.empty()) return true;
  std::string why;
  if (WriteStoreFile(path_, FormatPsr(implementation_), &why)) return true;
  if (log_) log_("PS store: " + why + "; the change is kept in memory only");
  return false;
}

}  // namespace bcsp_tools

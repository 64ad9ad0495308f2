/*
 * Keeps a chip's keyed settings in four layers (RAM, implementation, factory and ROM defaults) and
 * converts them to and from text. A read takes the first layer that holds the key, so a value in
 * an upper layer hides those below and clearing it uncovers them. Only the implementation layer
 * reaches disk: AttachFile parses a file into it, and from then on a change to that layer rewrites
 * the whole file. The parsers for user input return an empty optional for text they cannot read.
 */
#include "ps_store.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bccmd_pdu.h"

namespace bcsp_tools {

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  // The cast matters: isspace on a negative char is undefined. On an all-blank string b reaches e
  // and the result is empty.
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A 16-bit number in hex (digits only, "0x" allowed); none for anything else.
std::optional<uint16_t> Hex16(const std::string& text) {
  std::string t = Lower(text);
  if (t.rfind("0x", 0) == 0) t = t.substr(2);
  // Four digits at most keep the value within 16 bits; a bare "0x" is empty by now and is refused
  // too.
  if (t.empty() || t.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : t) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // "1be" goes 1, 27, 446. Only a to f can reach the letter branch, because the text was lowered
    // first.
    value = value * 16 + static_cast<unsigned>(
                             std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
  }
  return static_cast<uint16_t>(value);
}

struct KeyName {
  const char* name;
  uint16_t key;
};
// Names here must be lower case, since ParsePsKey lowers the user's text before comparing.
constexpr KeyName kKeyNames[] = {
    {"bdaddr", bccmd::PSKEY_BDADDR},
    {"uart_baud", bccmd::PSKEY_UART_BAUDRATE},
};

}  // namespace

// A bad line is recorded with its number and skipped while parsing goes on, so one pass collects
// the errors of the whole text. "&0001 = 0102 3" gives key 1 with the words 0x0102 and 0x0003.
PsrFile ParsePsr(const std::string& text) {
  PsrFile out;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    std::string line = raw;
    if (size_t c = line.find("//"); c != std::string::npos) line.erase(c);
    line = Trim(line);
    if (line.empty()) continue;
    auto bad = [&](const std::string& why) { out.errors.push_back({number, why}); };
    const size_t eq = line.find('=');
    // The line is not empty here, so line[0] exists. Past this test eq is at least 1, which keeps
    // eq - 1 below from wrapping; "&=" yields an empty key and is reported as bad.
    if (line[0] != '&' || eq == std::string::npos) {
      bad("expected \"&KEY = WORD...\"");
      continue;
    }
    std::optional<uint16_t> key = Hex16(Trim(line.substr(1, eq - 1)));
    if (!key) {
      bad("bad key \"" + Trim(line.substr(1, eq - 1)) + "\" (up to four hex digits)");
      continue;
    }
    PsrEntry entry{number, *key, {}};
    std::istringstream words(line.substr(eq + 1));
    std::string word;
    bool ok = true;
    while (words >> word) {
      std::optional<uint16_t> w = Hex16(word);
      if (!w) {
        bad("bad value word \"" + word + "\" (up to four hex digits)");
        ok = false;
        break;
      }
      entry.value.push_back(*w);
    }
    // The break above leaves only the word loop; this drops the whole entry, so no key is stored
    // with part of its value.
    if (!ok) continue;
    if (entry.value.empty()) {
      bad("no value for key &" + Trim(line.substr(1, eq - 1)));
      continue;
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// True means only that the file was opened and parsed; syntax errors are left in out->errors for
// the caller to check.
bool ReadPsrFile(const std::string& path, PsrFile* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  *out = ParsePsr(text.str());
  return true;
}

// Writes one line per key, such as "&01be = 01d8 0003", with words padded to four hex digits.
std::string FormatPsr(const PsTable& table) {
  std::string out;
  char buffer[16];
  for (const auto& [key, words] : table) {
    std::snprintf(buffer, sizeof buffer, "&%04x =", key);
    out += buffer;
    for (uint16_t w : words) {
      std::snprintf(buffer, sizeof buffer, " %04x", w);
      out += buffer;
    }
    out += '\n';
  }
  return out;
}

std::optional<uint16_t> ParsePsKey(const std::string& text) {
  const std::string t = Lower(Trim(text));
  for (const KeyName& k : kKeyNames) {
    if (t == k.name) return k.key;
  }
  if (t.empty()) return std::nullopt;
  // After '&' the digits are hex, so "&1be", "0x1be" and "446" all name the same key.
  if (t[0] == '&') return Hex16(t.substr(1));
  if (t.rfind("0x", 0) == 0) return Hex16(t);
  // Plain digits read as decimal, as a user typing 446 means; hex needs a prefix.
  unsigned value = 0;
  for (char c : t) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so a long number is refused before the unsigned value can wrap.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::string PsKeyName(uint16_t key) {
  for (const KeyName& k : kKeyNames) {
    if (k.key == key) return k.name;
  }
  return "";
}

std::string PsKeyNames() {
  std::string out;
  for (const KeyName& k : kKeyNames) {
    if (!out.empty()) out += ", ";
    out += k.name;
  }
  return out;
}

// A numeric store is not checked against the known bits here; Get, Set and Clear answer BadStore
// for those.
std::optional<uint16_t> ParsePsStore(const std::string& text) {
  const std::string t = Lower(Trim(text));
  if (t == "default") return bccmd::STORE_DEFAULT;
  if (t == "ram") return bccmd::STORE_RAM;
  if (t == "implementation" || t == "psi") return bccmd::STORE_IMPLEMENTATION;
  if (t == "factory" || t == "psf") return bccmd::STORE_FACTORY;
  if (t == "rom") return bccmd::STORE_ROM;
  if (t.rfind("0x", 0) == 0) return Hex16(t);
  // Five digits at most mean stoul cannot throw for range, and the character test means it cannot
  // throw for syntax.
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

// Everything is read into locals first, so a failure leaves the current layer and path as they
// were.
bool PsStore::AttachFile(const std::string& path, std::string* error) {
  PsrFile file;
  std::ifstream probe(path);
  // A path that cannot be opened counts as an empty store; the first save creates the file.
  if (probe) {
    if (!ReadPsrFile(path, &file, error)) return false;
    if (!file.errors.empty()) {
      *error = path + ":" + std::to_string(file.errors[0].line) + ": " + file.errors[0].message;
      return false;
    }
  }
  PsTable loaded;
  for (const PsrEntry& e : file.entries) {
    if (!KnownKey(e.key)) {
      char text[64];
      std::snprintf(text, sizeof text, ":%d: the chip has no key &%04x", e.line, e.key);
      *error = path + text;
      return false;
    }
    // When a key appears twice, the later line wins.
    loaded[e.key] = e.value;
  }
  implementation_ = std::move(loaded);
  path_ = path;
  return true;
}

bool PsStore::KnownKey(uint16_t key) {
  return key >= 0x0001 && key <= 0x03FF;
}

PsResult PsStore::Get(uint16_t key, uint16_t store, PsWords* value) const {
  if (!KnownKey(key)) return PsResult::NoAccess;
  const uint16_t all =
      bccmd::STORE_RAM | bccmd::STORE_IMPLEMENTATION | bccmd::STORE_FACTORY | bccmd::STORE_ROM;
  const uint16_t mask = store == bccmd::STORE_DEFAULT ? all : store;
  if ((mask & ~all) != 0) return PsResult::BadStore;
  const std::pair<uint16_t, const PsTable*> order[] = {
      {bccmd::STORE_RAM, &ram_},
      {bccmd::STORE_IMPLEMENTATION, &implementation_},
      {bccmd::STORE_FACTORY, &factory_},
      {bccmd::STORE_ROM, &chip_.defaults}};
  // The array order is the search order: a RAM value hides the others. On a miss *value is not
  // written.
  for (const auto& [bit, table] : order) {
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
  // Reached when the mask has no writable bit, as with ROM alone.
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

bool PsStore::SaveFile() {
  // With no file attached the layer lives in memory only, which counts as success.
  if (path_.empty()) return true;
  // Written beside the file and renamed over it, so a crash never leaves half a store.
  const std::string temp = path_ + ".tmp";
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(temp, std::ios::trunc);
    if (!out) return false;
    // The heading starts with "//", so ParsePsr strips it when the file is read back.
    out << "// PS store of the bcsp emulator (" << chip_.name << "), implementation level\n"
        << FormatPsr(implementation_);
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), path_.c_str()) == 0;
}

}  // namespace bcsp_tools

#include "ps_keys.h"

#include <algorithm>
#include <cctype>

namespace bcsp_tools {

namespace {

const PsKeyInfo kTable[] = {
#include "ps_keys.inc"
};

std::string Lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool NamedBy(const PsKeyInfo& k, const std::string& name) {
  if (name == k.name) return true;
  const std::string aliases = k.aliases;
  size_t at = 0;
  while (at <= aliases.size() && !aliases.empty()) {
    size_t end = aliases.find(',', at);
    if (end == std::string::npos) end = aliases.size();
    if (aliases.compare(at, end - at, name) == 0) return true;
    at = end + 1;
  }
  return false;
}

std::optional<uint16_t> Digits(const std::string& t, int base) {
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : t) {
    const unsigned char u = static_cast<unsigned char>(c);
    int d = std::isdigit(u) ? c - '0' : std::isxdigit(u) ? std::tolower(u) - 'a' + 10 : 99;
    if (d >= base) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

const std::vector<PsKeyInfo>& PsKeyTable() {
  static const std::vector<PsKeyInfo> table = [] {
    std::vector<PsKeyInfo> t(std::begin(kTable), std::end(kTable));
    std::sort(t.begin(), t.end(),
              [](const PsKeyInfo& a, const PsKeyInfo& b) { return a.key < b.key; });
    return t;
  }();
  return table;
}

const PsKeyInfo* FindPsKey(uint16_t key) {
  for (const PsKeyInfo& k : PsKeyTable()) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

std::optional<uint16_t> ParsePsKey(const std::string& text) {
  std::string t = Lower(text);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
    t.pop_back();
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())))
    t.erase(t.begin());
  for (const PsKeyInfo& k : PsKeyTable()) {
    if (NamedBy(k, t)) return k.key;
  }
  if (t.empty()) return std::nullopt;
  if (t[0] == '&') return t.size() <= 5 ? Digits(t.substr(1), 16) : std::nullopt;
  if (t.rfind("0x", 0) == 0) return t.size() <= 6 ? Digits(t.substr(2), 16) : std::nullopt;
  // Plain digits read as decimal, as a user typing 446 means; hex needs a prefix.
  return Digits(t, 10);
}

std::string PsKeyName(uint16_t key) {
  const PsKeyInfo* k = FindPsKey(key);
  return k != nullptr ? k->name : "";
}

std::string PsKeyNames() {
  std::string out;
  for (const PsKeyInfo& k : PsKeyTable()) {
    if (!out.empty()) out += ", ";
    out += k.name;
  }
  return out;
}

}  // namespace bcsp_tools

// The PS keys the tools name, from the table in data/ps_keys.tsv (generated into
// ps_keys.inc at build time): number, name, other names, size in words where known, and what
// the key means (or "unknown" where that is not known). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bcsp_tools {

struct PsKeyInfo {
  uint16_t key = 0;
  const char* name = "";
  const char* aliases = "";  // comma-separated
  uint16_t words = 0;        // 0: not known
  const char* meaning = "";
};

// Every key of the table, in key order.
const std::vector<PsKeyInfo>& PsKeyTable();
// The table's row for a key; none for a key it does not name.
const PsKeyInfo* FindPsKey(uint16_t key);

// A key by number ("0x01be", "&01be", "446" in decimal) or by name or other name
// ("bdaddr", "baudrate"), case-insensitive.
std::optional<uint16_t> ParsePsKey(const std::string& text);
// The name of a key the table knows, or "".
std::string PsKeyName(uint16_t key);
// "bdaddr, country, ...": the table's names, for help and error text.
std::string PsKeyNames();

}  // namespace bcsp_tools

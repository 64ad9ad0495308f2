// The in-memory registry: keys under HKEY_LOCAL_MACHINE, compared case-insensitively as the
// real registry does, with a write count per value and injectable key failures.
#include <cstring>
#include <cwctype>
#include <map>
#include <set>

#include "platform/sim/sim.h"
#include "platform/sim/sim_internal.h"

using sim::detail::Core;

namespace {

// Serves registry calls from process-wide maps: a handle leads to a folded path, and the path
// leads to a key with its values. A handle is resolved again on each use, so several handles to
// one path share the same values, and closing one leaves the key in place. The Plat functions work
// through handles and report failures in the last-error code, while the sim functions address keys
// by path to seed and inspect state. Both sides fold text alike and take the non-recursive sim
// mutex, so helpers ending in Locked expect it held.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorMoreData = 234;

struct Value {
  sim::RegValue value;
  // Also raised when PlatRegQueryOrSetDword stores its fallback; RegPut leaves it unchanged, so a
  // freshly seeded value counts 0.
  int writes = 0;  // PlatRegSetDword calls
};

struct Key {
  std::map<std::wstring, Value> values;  // by folded name
};

// Guarded by the sim mutex; never destroyed, like the rest of the sim state.
struct Registry {
  std::map<std::wstring, Key> keys;  // by folded path
  std::set<std::wstring> failing;    // folded paths PlatRegCreateKey refuses
  std::map<PlatRegKey, std::wstring> open;
  // Incremented before use, so the first handle is 0x201 and 0 can stand for failure.
  PlatRegKey lastHandle = 0x200;
};

Registry& R() {
  static Registry* registry = new Registry;
  return *registry;
}

std::wstring Fold(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& ch : out)
    ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
  return out;
}

// Folded, with separators at the ends dropped and runs of them collapsed.
std::wstring FoldPath(const std::wstring& path) {
  std::wstring out;
  for (wchar_t ch : Fold(path)) {
    // An empty `out` means a leading separator: `\Software\\Foo\` becomes `software\foo`.
    if (ch == L'\\' && (out.empty() || out.back() == L'\\')) continue;
    out.push_back(ch);
  }
  // Runs are already collapsed, so at most one separator is left to drop.
  if (!out.empty() && out.back() == L'\\') out.pop_back();
  return out;
}

// Creates the key and every parent of it.
Key& CreateLocked(const std::wstring& folded) {
  // For `a\b\c` this adds `a` and `a\b`; the return adds the full path. try_emplace leaves an
  // existing parent's values alone.
  for (size_t at = folded.find(L'\\'); at != std::wstring::npos; at = folded.find(L'\\', at + 1)) {
    R().keys.try_emplace(folded.substr(0, at));
  }
  return R().keys[folded];
}

// Null for a handle that was never issued or is already closed. The pointer is for use under the
// mutex.
Key* KeyOfLocked(PlatRegKey key) {
  auto it = R().open.find(key);
  if (it == R().open.end()) return nullptr;
  auto k = R().keys.find(it->second);
  return k != R().keys.end() ? &k->second : nullptr;
}

}  // namespace

// Only HKEY_LOCAL_MACHINE exists here; other roots fail as invalid handles.
bool PlatRegCreateKey(uint32_t root, const wchar_t* path, PlatRegKey* key) {
  // Cleared before the checks, so a failed call leaves no stale handle behind.
  if (key != nullptr) *key = 0;
  if (root != PLAT_HKEY_LOCAL_MACHINE) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (path == nullptr || key == nullptr) {
    PlatSetLastError(kErrorInvalidParameter);
    return false;
  }
  std::lock_guard<std::mutex> lock(Core().mutex);
  const std::wstring folded = FoldPath(path);
  // Matches the exact path: a failing parent does not stop a child from being created, and handles
  // already open keep working.
  if (R().failing.count(folded) != 0) {
    PlatSetLastError(kErrorAccessDenied);
    return false;
  }
  CreateLocked(folded);
  *key = ++R().lastHandle;
  R().open.emplace(*key, folded);
  return true;
}

// A null `data` asks for the size only: *size and *type are filled and the query succeeds,
// as the real registry does.
bool PlatRegQueryValue(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
                       uint32_t* size) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  Key* k = KeyOfLocked(key);
  if (k == nullptr) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (name == nullptr || size == nullptr) {
    PlatSetLastError(kErrorInvalidParameter);
    return false;
  }
  auto it = k->values.find(Fold(name));
  if (it == k->values.end()) {
    PlatSetLastError(kErrorFileNotFound);
    return false;
  }
  const sim::RegValue& v = it->second.value;
  const auto needed = static_cast<uint32_t>(v.data.size());
  // Filled before the size check, so the caller learns the type even when its buffer is too small.
  if (type != nullptr) *type = v.type;
  if (data == nullptr) {
    *size = needed;
    return true;
  }
  // `*size` is capacity on entry and the needed length on return: a 4-byte value with `*size` 2
  // sets it to 4, leaves `data` untouched and fails.
  if (needed > *size) {
    *size = needed;
    PlatSetLastError(kErrorMoreData);
    return false;
  }
  if (needed != 0) std::memcpy(data, v.data.data(), needed);
  *size = needed;
  return true;
}

bool PlatRegSetDword(PlatRegKey key, const wchar_t* name, uint32_t value) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  Key* k = KeyOfLocked(key);
  if (k == nullptr) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (name == nullptr) {
    PlatSetLastError(kErrorInvalidParameter);
    return false;
  }
  // Creates a missing value; an existing one is replaced whatever its type or length was.
  Value& v = k->values[Fold(name)];
  v.value.type = PLAT_REG_DWORD;
  v.value.data.resize(sizeof value);
  std::memcpy(v.value.data.data(), &value, sizeof value);  // the processor's byte order
  ++v.writes;
  return true;
}

// Under the sim mutex, so no other thread's write comes between the query and the write-back.
bool PlatRegQueryOrSetDword(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
                            uint32_t* size, uint32_t fallback) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  Key* k = KeyOfLocked(key);
  if (k == nullptr) {
    PlatSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (name == nullptr || size == nullptr || data == nullptr) {
    PlatSetLastError(kErrorInvalidParameter);
    return false;
  }
  uint32_t missing = kErrorFileNotFound;
  auto it = k->values.find(Fold(name));
  if (it != k->values.end()) {
    const sim::RegValue& present = it->second.value;
    const auto needed = static_cast<uint32_t>(present.data.size());
    if (type != nullptr) *type = present.type;
    if (needed <= *size) {
      if (needed != 0) std::memcpy(data, present.data.data(), needed);
      *size = needed;
      return true;
    }
    *size = needed;
    // A value too large for the buffer is overwritten too. With 8 bytes stored and `*size` 4, the
    // caller gets size 8 and the old type, then the fallback replaces the value.
    missing = kErrorMoreData;
  } else {
    it = k->values.emplace(Fold(name), Value{}).first;
  }
  Value& v = it->second;
  v.value.type = PLAT_REG_DWORD;
  v.value.data.resize(sizeof fallback);
  std::memcpy(v.value.data.data(), &fallback, sizeof fallback);  // the processor's byte order
  ++v.writes;
  // False although the store succeeded: it tells the caller that `data` was not filled and the
  // fallback applies.
  PlatSetLastError(missing);
  return false;
}

void PlatRegCloseKey(PlatRegKey key) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  R().open.erase(key);
}

namespace sim {

// Creates the key and its parents as needed, even for a path set to fail.
void RegPut(const std::wstring& keyPath, const std::wstring& name, uint32_t type,
            const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  Value& v = CreateLocked(FoldPath(keyPath)).values[Fold(name)];
  v.value.type = type;
  v.value.data = data;
}

void RegPutDword(const std::wstring& keyPath, const std::wstring& name, uint32_t value) {
  std::vector<uint8_t> data(sizeof value);
  std::memcpy(data.data(), &value, sizeof value);
  // Called without the lock, since RegPut takes it itself.
  RegPut(keyPath, name, PLAT_REG_DWORD, data);
}

bool RegGet(const std::wstring& keyPath, const std::wstring& name, RegValue* value) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  auto k = R().keys.find(FoldPath(keyPath));
  if (k == R().keys.end()) return false;
  auto it = k->second.values.find(Fold(name));
  if (it == k->second.values.end()) return false;
  // Copied out, so the result stays usable after the lock is released; on failure `*value` is
  // untouched.
  if (value != nullptr) *value = it->second.value;
  return true;
}

bool RegKeyExists(const std::wstring& keyPath) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  // Parents created implicitly count as existing too.
  return R().keys.count(FoldPath(keyPath)) != 0;
}

int RegWriteCount(const std::wstring& keyPath, const std::wstring& name) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  auto k = R().keys.find(FoldPath(keyPath));
  // A missing key or value gives 0, just like one that was only seeded.
  if (k == R().keys.end()) return 0;
  auto it = k->second.values.find(Fold(name));
  return it != k->second.values.end() ? it->second.writes : 0;
}

// Affects later PlatRegCreateKey calls; the key and its values stay as they are.
void RegFailKey(const std::wstring& keyPath, bool fail) {
  std::lock_guard<std::mutex> lock(Core().mutex);
  if (fail) {
    R().failing.insert(FoldPath(keyPath));
  } else {
    R().failing.erase(FoldPath(keyPath));
  }
}

}  // namespace sim

// The registry: the platform's own, under HKEY_LOCAL_MACHINE.
//
// Keys are opened (created with their parents when missing) for query and set in the 64-bit
// view (KEY_WOW64_64KEY), so a 32-bit and a 64-bit bcsp.dll on one machine read one
// configuration rather than SOFTWARE and SOFTWARE\WOW6432Node apart.
//
// A user without write access to the machine key (the usual case without elevation) cannot
// create it or write the defaults back. The key is then opened twice: the machine key for
// reading, when it exists, and the same path under HKEY_CURRENT_USER for reading and writing.
// A query looks at the machine key first, so an administrator's values win, and at the user's
// key for what the machine key lacks; defaults are written to the user's key. The first such
// fallback prints one warning for the process. Only ERROR_ACCESS_DENIED leads there; any other
// failure of the machine key fails the open.
//
// Last-error codes are the registry's: ERROR_FILE_NOT_FOUND for a missing value,
// ERROR_MORE_DATA for a buffer that is too small, ERROR_INVALID_HANDLE for no key.
#include <atomic>
#include <new>

#include "platform/win32/win32_internal.h"
#include "support/platform.h"

namespace {

// What a PlatRegKey points to.
struct KeyRec {
  HKEY machine = nullptr;  // read and write, or read only when `user` is there; may be none
  HKEY user = nullptr;     // the fallback under HKEY_CURRENT_USER, or none
};

constexpr REGSAM kReadWrite = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY;

std::atomic<bool> fallbackReported{false};

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

KeyRec* RecOf(PlatRegKey key) {
  return reinterpret_cast<KeyRec*>(key);
}

void ReportFallback(const wchar_t* path, LONG machineError) {
  if (fallbackReported.exchange(true)) return;
  PlatDebugOutput(
      L"[QEL BCSP]WARNING : Registry key HKEY_LOCAL_MACHINE\\%s cannot be written (0x%08x); "
      L"HKEY_CURRENT_USER is used.\r\n",
      path, static_cast<uint32_t>(machineError));
}

// The query of one key: ERROR_SUCCESS, ERROR_MORE_DATA (then *size is the size needed) or
// the registry's error.
LONG Query(HKEY key, const wchar_t* name, uint32_t* type, void* data, uint32_t* size) {
  DWORD valueType = 0;
  DWORD bytes = *size;
  const LONG rc =
      RegQueryValueExW(key, name, nullptr, &valueType, static_cast<BYTE*>(data), &bytes);
  if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    *size = bytes;
    if (type != nullptr) *type = valueType;
  }
  return rc;
}

}  // namespace

bool PlatRegCreateKey(uint32_t root, const wchar_t* path, PlatRegKey* key) {
  if (key != nullptr) *key = 0;
  if (root != PLAT_HKEY_LOCAL_MACHINE) return Fail(ERROR_INVALID_HANDLE);
  if (path == nullptr || key == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto* rec = new (std::nothrow) KeyRec;
  if (rec == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  const LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  kReadWrite, nullptr, &rec->machine, nullptr);
  if (rc != ERROR_SUCCESS) {
    rec->machine = nullptr;
    if (rc != ERROR_ACCESS_DENIED) {
      delete rec;
      return Fail(static_cast<DWORD>(rc));
    }
    // Readable perhaps, though not writable; missing is fine too.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &rec->machine) != ERROR_SUCCESS) {
      rec->machine = nullptr;
    }
    const LONG userRc =
        RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE, kReadWrite,
                        nullptr, &rec->user, nullptr);
    if (userRc == ERROR_SUCCESS) {
      ReportFallback(path, rc);
    } else {
      // Neither root writable: the machine's values are read, write-backs fail (and are
      // ignored by the port, as any failed write-back is).
      rec->user = nullptr;
      if (rec->machine == nullptr) {
        delete rec;
        return Fail(static_cast<DWORD>(rc));
      }
    }
  }
  *key = reinterpret_cast<PlatRegKey>(rec);
  return true;
}

bool PlatRegQueryValue(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
                       uint32_t* size) {
  KeyRec* rec = RecOf(key);
  if (rec == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  LONG rc = ERROR_FILE_NOT_FOUND;
  if (rec->machine != nullptr) rc = Query(rec->machine, name, type, data, size);
  if (rc == ERROR_FILE_NOT_FOUND && rec->user != nullptr) {
    rc = Query(rec->user, name, type, data, size);
  }
  // ERROR_MORE_DATA fails with the size needed in *size; a null `data` asks for the size only
  // and succeeds, as the platform's query does.
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  return true;
}

bool PlatRegSetDword(PlatRegKey key, const wchar_t* name, uint32_t value) {
  KeyRec* rec = RecOf(key);
  if (rec == nullptr) return Fail(ERROR_INVALID_HANDLE);
  HKEY target = rec->user != nullptr ? rec->user : rec->machine;
  if (target == nullptr) return Fail(ERROR_ACCESS_DENIED);  // the machine key, read only
  const DWORD data = value;
  const LONG rc =
      RegSetValueExW(target, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  return true;
}

// The Windows registry offers no lock that its other writers (regedit, reg.exe) take, so the
// query and the write-back are two steps here.
bool PlatRegQueryOrSetDword(PlatRegKey key, const wchar_t* name, uint32_t* type, void* data,
                            uint32_t* size, uint32_t fallback) {
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (PlatRegQueryValue(key, name, type, data, size)) return true;
  const DWORD queryError = GetLastError();
  if (queryError != ERROR_FILE_NOT_FOUND && queryError != ERROR_MORE_DATA) return false;
  if (!PlatRegSetDword(key, name, fallback)) return false;
  return Fail(queryError);
}

void PlatRegCloseKey(PlatRegKey key) {
  KeyRec* rec = RecOf(key);
  if (rec == nullptr) return;
  if (rec->machine != nullptr) RegCloseKey(rec->machine);
  if (rec->user != nullptr) RegCloseKey(rec->user);
  delete rec;
}

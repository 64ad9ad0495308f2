// Formatting shared by the backends: the small printf subset the debug output uses, and
// UTF-8 conversion of wide strings.
#pragma once

#include <cstdarg>
#include <string>

namespace bcsp_platform {

// Formats "%s" (const wchar_t*, "(null)" for none), "%x"/"%08x" (unsigned 32-bit, with an
// optional zero-padded width), "%u", "%d" and "%%". Anything else is copied as it stands.
std::wstring FormatWide(const wchar_t* format, va_list args);

std::string WideToUtf8(const std::wstring& text);
// Invalid sequences become U+FFFD.
std::wstring Utf8ToWide(const std::string& text);

}  // namespace bcsp_platform

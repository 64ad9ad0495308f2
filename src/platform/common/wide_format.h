// Formatting shared by the backends: the small printf subset the debug output uses, and
// UTF-8 conversion of wide strings.
#pragma once

#include <cstdarg>
#include <string>

namespace bcsp_platform {

// Formats "%s" (const wchar_t*, "(null)" for none), "%x"/"%08x" (unsigned 32-bit, with an
// optional zero-padded width), "%u", "%d" and "%%". Anything else is copied as it stands.
std::wstring FormatWide(const wchar_t* format, va_list args);

// Wide strings are UTF-16 where wchar_t is 16 bits (surrogate pairs for code points above
// U+FFFF) and UTF-32 where it is 32 bits. A lone surrogate becomes U+FFFD.
std::string WideToUtf8(const std::wstring& text);
// Invalid sequences (bad or missing continuation bytes, overlong forms, encoded surrogates,
// values above U+10FFFF) become U+FFFD, one for each byte that starts no valid sequence.
std::wstring Utf8ToWide(const std::string& text);

}  // namespace bcsp_platform

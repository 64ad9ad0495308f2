#include "platform/common/wide_format.h"

#include <cstdint>

namespace bcsp_platform {

namespace {

void AppendNumber(std::wstring& out, uint64_t value, unsigned base, size_t width, bool zeroPad,
                  bool negative) {
  wchar_t digits[24];
  size_t n = 0;
  do {
    unsigned d = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<wchar_t>(d < 10 ? L'0' + d : L'a' + (d - 10));
    value /= base;
  } while (value != 0);
  size_t len = n + (negative ? 1 : 0);
  if (!zeroPad && width > len) out.append(width - len, L' ');
  if (negative) out.push_back(L'-');
  if (zeroPad && width > len) out.append(width - len, L'0');
  while (n > 0)
    out.push_back(digits[--n]);
}

}  // namespace

std::wstring FormatWide(const wchar_t* format, va_list args) {
  std::wstring out;
  if (format == nullptr) return out;
  for (const wchar_t* p = format; *p != L'\0'; ++p) {
    if (*p != L'%') {
      out.push_back(*p);
      continue;
    }
    const wchar_t* start = p;
    ++p;
    if (*p == L'%') {
      out.push_back(L'%');
      continue;
    }
    bool zeroPad = false;
    if (*p == L'0') {
      zeroPad = true;
      ++p;
    }
    size_t width = 0;
    while (*p >= L'0' && *p <= L'9')
      width = width * 10 + static_cast<size_t>(*p++ - L'0');
    switch (*p) {
      case L's': {
        const wchar_t* s = va_arg(args, const wchar_t*);
        out.append(s != nullptr ? s : L"(null)");
        break;
      }
      case L'x':
        AppendNumber(out, va_arg(args, unsigned int), 16, width, zeroPad, false);
        break;
      case L'u':
        AppendNumber(out, va_arg(args, unsigned int), 10, width, zeroPad, false);
        break;
      case L'd': {
        int v = va_arg(args, int);
        uint64_t mag = v < 0 ? static_cast<uint64_t>(-(static_cast<int64_t>(v))) : v;
        AppendNumber(out, mag, 10, width, zeroPad, v < 0);
        break;
      }
      default:
        // Unknown conversion: keep the text as written, stop at the terminator.
        if (*p == L'\0') {
          out.append(start);
          return out;
        }
        out.append(start, static_cast<size_t>(p - start + 1));
        break;
    }
  }
  return out;
}

namespace {

// Where wchar_t is 16 bits (Windows) wide strings are UTF-16: a code point above U+FFFF is a
// surrogate pair. Where it is 32 bits they are UTF-32 and a surrogate is no character.
constexpr bool kUtf16 = sizeof(wchar_t) == 2;

bool IsHighSurrogate(uint32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendWide(std::wstring& out, uint32_t c) {
  if (kUtf16 && c > 0xFFFF) {
    c -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    return;
  }
  out.push_back(static_cast<wchar_t>(c));
}

}  // namespace

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (kUtf16) c &= 0xFFFF;  // a signed 16-bit wchar_t must not widen with its sign
    if (kUtf16 && IsHighSurrogate(c) && i + 1 < text.size() &&
        IsLowSurrogate(static_cast<uint32_t>(text[i + 1]) & 0xFFFF)) {
      const uint32_t low = static_cast<uint32_t>(text[++i]) & 0xFFFF;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    } else if (c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) {
      c = 0xFFFD;  // a lone half of a pair, or no code point at all
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t c;
    size_t extra;
    uint32_t minimum;  // below it the sequence is an overlong form of a shorter one
    if (b < 0x80) {
      c = b;
      extra = 0;
      minimum = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
      minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
      minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
      minimum = 0x10000;
    } else {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= n || (static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    }
    // Overlong forms (C0 AF for '/'), encoded surrogates and values past U+10FFFF are no
    // characters: each would otherwise reach the caller as one it never wrote.
    if (ok && (c < minimum || c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    AppendWide(out, c);
    i += extra + 1;
  }
  return out;
}

}  // namespace bcsp_platform

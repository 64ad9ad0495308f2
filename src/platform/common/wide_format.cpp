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
  while (n > 0) out.push_back(digits[--n]);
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
    while (*p >= L'0' && *p <= L'9') width = width * 10 + static_cast<size_t>(*p++ - L'0');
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

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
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
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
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
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(c));
    i += extra + 1;
  }
  return out;
}

}  // namespace bcsp_platform

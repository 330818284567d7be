#include "platform/text.h"

#include <cstring>

#ifdef _WIN32
#include "platform/win32/win32_api.h"
#endif

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i past it. Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences give U+FFFD and
// consume one byte so decoding resynchronises on the next byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + static_cast<std::size_t>(extra) >= text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) AppendUtf16(out, DecodeUtf8(text, i));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;  // unpaired surrogate
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::size_t Utf16Length(const WCHAR* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void CopyUtf16(WCHAR* field, std::size_t capacity, std::u16string_view text) {
  if (capacity == 0) return;
  const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  for (std::size_t i = 0; i < n; ++i) field[i] = text[i];
  field[n] = 0;
}

}  // namespace platform

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, WCHAR* dst, int dstLen) {
#ifdef _WIN32
  // The ANSI code page is the system's; UTF-8 converts the same way on every platform.
  if (codePage == CP_ACP) return platform::win32::MultiByteToWide(codePage, flags, src, srcLen, dst, dstLen);
#else
  (void)flags;
#endif
  if ((codePage != CP_ACP && codePage != CP_UTF8) || src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
      (dstLen > 0 && dst == nullptr)) {
    return 0;
  }
  const std::size_t n = srcLen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLen);
  const std::u16string wide = platform::Utf8ToUtf16(std::string_view(src, n));
  const int needed = static_cast<int>(wide.size());
  if (dstLen == 0) return needed;
  if (needed > dstLen) return 0;
  std::memcpy(dst, wide.data(), wide.size() * sizeof(WCHAR));
  return needed;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, BOOL* usedDefaultChar) {
#ifdef _WIN32
  if (codePage == CP_ACP) {
    return platform::win32::WideToMultiByte(codePage, flags, src, srcLen, dst, dstLen, defaultChar, usedDefaultChar);
  }
#else
  (void)flags;
  (void)defaultChar;
#endif
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  if ((codePage != CP_ACP && codePage != CP_UTF8) || src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
      (dstLen > 0 && dst == nullptr)) {
    return 0;
  }
  const std::size_t n = srcLen == -1 ? platform::Utf16Length(src) + 1 : static_cast<std::size_t>(srcLen);
  const std::string narrow = platform::Utf16ToUtf8(std::u16string_view(src, n));
  const int needed = static_cast<int>(narrow.size());
  if (dstLen == 0) return needed;
  if (needed > dstLen) return 0;
  std::memcpy(dst, narrow.data(), narrow.size());
  return needed;
}

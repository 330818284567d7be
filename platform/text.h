#pragma once
// UTF-16 text (WCHAR strings of the WinBio structures) and its conversion to
// and from 8-bit text. On this platform the "ANSI code page" is UTF-8, so
// CP_ACP and CP_UTF8 convert the same way.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// Windows-style conversions. srcLen -1 means "NUL-terminated, terminator
// included in the conversion". dstLen 0 asks for the needed length (in units
// of the destination). Returns the units written, or 0 when the destination is
// too small or an argument is invalid (nothing partial is relied upon).
// Malformed input becomes U+FFFD; nothing is dropped silently.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, WCHAR* dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, BOOL* usedDefaultChar);

namespace platform {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Length of a NUL-terminated UTF-16 text.
std::size_t Utf16Length(const WCHAR* text);

// Copies text into a fixed WCHAR field of `capacity` units, cut to capacity-1
// units and always NUL-terminated (capacity 0 writes nothing).
void CopyUtf16(WCHAR* field, std::size_t capacity, std::u16string_view text);

}  // namespace platform

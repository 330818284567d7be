#pragma once
// printf-style formatting of UTF-16 text with the conventions of the Windows
// wide formatter (wvsprintfW): in a wide format %s and %ls take a WCHAR string,
// %S and %hs an 8-bit string; %c takes a WCHAR, %C and %hc a char. Supported:
// flags '-', '0', '#', a decimal width, a precision, sizes h, l, ll and I64,
// and the conversions c C d i u x X p s S %. As on Windows, 'l' means 32 bits
// (LONG/ULONG); 64-bit values need ll or I64. There is no floating point. An
// unknown conversion is copied as it stands; a null string prints "(null)".

#include <cstdarg>
#include <cstddef>

#include "platform/win_types.h"

namespace platform {

// Writes at most capacity-1 units and a terminating NUL (capacity 0 writes
// nothing). Returns the units written, not counting the NUL; text beyond the
// capacity is cut.
std::size_t FormatWideV(WCHAR* buffer, std::size_t capacity, const WCHAR* format, va_list args);
std::size_t FormatWide(WCHAR* buffer, std::size_t capacity, const WCHAR* format, ...);

}  // namespace platform

// The Windows call: its output buffer is at most 1024 units long.
int wvsprintfW(WCHAR* buffer, const WCHAR* format, va_list args);

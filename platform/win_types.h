#pragma once
// Basic Windows scalar types with their Windows widths (LP64 Linux: ULONG is
// 32 bits here as on Windows, not `unsigned long`).

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using INT8 = std::int8_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG64 = std::uint64_t;
using DWORD64 = std::uint64_t;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using WCHAR = char16_t;
using PVOID = void*;

// Some C libraries define these as macros; keep theirs when present.
#ifndef TRUE
constexpr BOOL TRUE = 1;
#endif
#ifndef FALSE
constexpr BOOL FALSE = 0;
#endif

// 64-bit signed value as stored in WinBio time fields (8-byte aligned).
struct LARGE_INTEGER {
  LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8);

#pragma once
// 128-bit identifiers in the Windows memory layout (Data1..3 little-endian on
// this platform, Data4 as bytes), with the registry text form "{XXXXXXXX-...}".

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16 && alignof(GUID) == 4);

using CLSID = GUID;
using IID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const GUID&;
using REFIID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) {
  return !(a == b);
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  return a == b;
}

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace platform {

// Parses "{01234567-89AB-CDEF-0123-456789ABCDEF}" (braces optional, hex digits
// of either case); anything else gives nullopt.
std::optional<GUID> ParseGuid(std::string_view text);

// Upper-case form with braces, as the registry writes it.
std::string FormatGuid(const GUID& guid);

}  // namespace platform

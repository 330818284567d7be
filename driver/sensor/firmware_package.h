// The entry names of a packet-family firmware package (a ZIP archive). Only
// the central directory is read; no entry is inflated.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace driver {

// The longest entry name handed on; longer names are cut.
inline constexpr std::size_t kMaxEntryName = 260;

// An entry name as it is presented: without a drive prefix (a letter and a
// colon), without leading '\' or '/', and without anything up to and
// including the last "\..\", "\../", "/../" or "/..\".
std::string CleanEntryName(std::string_view name);

struct PackageListing {
  bool opened = false;             // false: not a readable ZIP archive
  std::vector<std::string> names;  // cleaned, in archive order (up to a damaged entry)
};

// Lists the package's entry names.
PackageListing ListPackageEntries(const std::string& path);

}  // namespace driver

#include "driver/sensor/firmware_package.h"

#include <unzip.h>

#include <array>

namespace driver {

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace

std::string CleanEntryName(std::string_view name) {
  // The last separator-dot-dot-separator: nothing before it is kept.
  for (std::size_t i = name.size(); i >= 4; --i) {
    const std::size_t at = i - 4;
    if (IsSeparator(name[at]) && name[at + 1] == '.' && name[at + 2] == '.' && IsSeparator(name[at + 3])) {
      name.remove_prefix(at + 4);
      break;
    }
  }
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  while (!name.empty() && IsSeparator(name.front())) name.remove_prefix(1);
  return std::string(name);
}

PackageListing ListPackageEntries(const std::string& path) {
  PackageListing listing;
  unzFile zip = unzOpen64(path.c_str());
  if (zip == nullptr) return listing;
  listing.opened = true;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) == UNZ_OK) {
    int status = unzGoToFirstFile(zip);
    // The entry count comes from the archive; a damaged directory ends the
    // walk early instead of steering it.
    for (ZPOS64_T i = 0; i < global.number_entry && status == UNZ_OK; ++i) {
      std::array<char, kMaxEntryName + 1> name{};
      unz_file_info64 info{};
      if (unzGetCurrentFileInfo64(zip, &info, name.data(), kMaxEntryName, nullptr, 0, nullptr, 0) != UNZ_OK) break;
      listing.names.push_back(CleanEntryName(name.data()));
      status = unzGoToNextFile(zip);
    }
  }
  unzClose(zip);
  return listing;
}

}  // namespace driver

// Package listing with the ZIP library (Linux builds).
#include <unzip.h>

#include <array>

#include "driver/sensor/firmware_package.h"

namespace driver {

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

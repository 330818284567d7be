/*
 * Reduces a package entry name in three ordered steps: parent-folder part, drive prefix, leading
 * separators.
 */
#include "driver/sensor/firmware_package.h"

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
      // The order matters: "a/../C:\fw.bin" becomes "C:\fw.bin" here, "\fw.bin" after the drive
      // step and "fw.bin" at the end.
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

}  // namespace driver

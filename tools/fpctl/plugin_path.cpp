/*
 * Resolves a plug-in to a file path, trying the option, then the environment variable, then a
 * short list of folders derived from the running executable's location. The first two are final:
 * once either names a file, a failure there is reported and the folders are not searched.
 */
#include "tools/fpctl/plugin_path.h"

#include <cstdlib>
#include <filesystem>

#include "tools/fpctl/cli.h"

// The install tree's library folder seen from its program folder ("../lib" unless the build
// was configured with other install folders).
#ifndef FPCTL_LIBRARY_DIR
#define FPCTL_LIBRARY_DIR "../lib"
#endif

namespace fpctl {
namespace {

namespace fs = std::filesystem;

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string Absolute(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  // Normalising is purely textual, so symlinks are not resolved; if no absolute form can be made,
  // the path is kept as given.
  return (ec ? path : absolute).lexically_normal().string();
}

bool Named(const std::string& file, const std::string& source, std::string& path, std::string& error) {
  if (!IsFile(file)) {
    error = source + " names " + Printable(file) + ", which is not a file";
    return false;
  }
  path = Absolute(file);
  return true;
}

}  // namespace

std::vector<std::string> PluginFolders() {
  std::error_code ec;
  // The link leads to the executable itself, so the working directory and PATH play no part. If it
  // cannot be read, no folders are searched.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path bin = self.parent_path();
  std::vector<std::string> folders;
  for (const fs::path& folder : {bin, bin / FPCTL_LIBRARY_DIR, bin / ".." / "lib"}) {
    // Normalising lets equal folders compare equal: with the default "../lib", the second and
    // third candidates both become "/opt/x/lib" for a program in "/opt/x/bin", and one is kept.
    const std::string text = folder.lexically_normal().string();
    bool seen = false;
    for (const auto& f : folders) seen = seen || f == text;
    if (!seen) folders.push_back(text);
  }
  return folders;
}

bool FindPlugin(const PluginKind& kind, const std::string& given, std::string& path, std::string& error) {
  if (!given.empty()) return Named(given, kind.option, path, error);
  // A variable set to an empty string counts as unset.
  if (const char* variable = std::getenv(kind.variable); variable != nullptr && *variable != '\0')
    return Named(variable, kind.variable, path, error);
  const auto folders = PluginFolders();
  for (const auto& folder : folders) {
    const fs::path candidate = fs::path(folder) / kind.fileName;
    if (IsFile(candidate)) {
      path = candidate.string();
      return true;
    }
  }
  std::string searched;
  for (const auto& folder : folders) searched += (searched.empty() ? "" : ", ") + Printable(folder);
  error = std::string("the ") + kind.what + " plug-in " + kind.fileName + " was not found (searched " + searched +
          "); give " + kind.option + " FILE or set " + kind.variable;
  return false;
}

}  // namespace fpctl

// Where fpctl finds the two plug-ins it loads, so that a copied or installed fpctl still finds
// them: the file its option names, else the file its environment variable names, else the
// first of: next to the fpctl executable, the library folder of the install tree as
// `cmake --install` lays it out (relative to the executable), ../lib (the build tree).
#pragma once

#include <string>
#include <vector>

namespace fpctl {

struct PluginKind {
  const char* what;      // "match engine"
  const char* fileName;  // "libMatchEngine.so"
  const char* variable;  // "FP_MATCH_ENGINE"
  const char* option;    // "--engine"
};
inline constexpr PluginKind kEnginePlugin{"match engine", "libMatchEngine.so", "FP_MATCH_ENGINE", "--engine"};
inline constexpr PluginKind kDriverPlugin{"sensor driver", "libSensorDriver.so", "FP_SENSOR_DRIVER", "--driver"};

// `given` is the option's value (empty when absent). A file named by the option or the
// variable must exist: it is never replaced by one found elsewhere. The path returned is
// absolute, so the loader never searches its library path for it. False with a reason that
// says where fpctl looked.
bool FindPlugin(const PluginKind& kind, const std::string& given, std::string& path, std::string& error);

// The folders searched when neither the option nor the variable names a file, in order.
std::vector<std::string> PluginFolders();

}  // namespace fpctl

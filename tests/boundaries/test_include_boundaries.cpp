// Every library gets the repository root as its include path, so nothing in
// the build stops one folder from including another. This reads every
// `#include "..."` of the tree and checks the edge between top-level folders
// against the table below: platform at the ground; the driver and the engine
// never include each other, the host, the simulators or the tools; the
// simulators include no host; the tools include any library; tests anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Folders = std::set<std::string>;

const Folders kLibraries = {"platform", "driver", "engine", "host", "sim"};

Folders With(Folders base, const Folders& more) {
  base.insert(more.begin(), more.end());
  return base;
}

// The folders each top-level folder's files may include from.
const std::map<std::string, Folders>& Allowed() {
  static const std::map<std::string, Folders> table = {
      {"platform", {"platform"}},
      {"driver", {"platform", "driver"}},
      {"engine", {"platform", "engine"}},
      {"host", {"platform", "host"}},
      {"sim", {"platform", "sim"}},
      {"tools", With(kLibraries, {"tools"})},
      {"api", {"platform", "engine", "include", "api"}},
      {"include", {}},
      {"examples", {"include"}},
      {"firmware", {"firmware"}},
      {"fuzz", With(kLibraries, {"tools", "testsupport", "fuzz"})},
      {"testsupport", With(kLibraries, {"testsupport"})},
      {"bench", With(kLibraries, {"tools", "testsupport", "bench"})},
      {"tests", With(kLibraries, {"tools", "testsupport", "tests", "include"})},
      {"cmake", {}},
  };
  return table;
}

// Single headers a folder may include outside its table row. The simulated
// sensors implement the host's simulated USB device interface; removing this
// edge means moving that interface and the USB vocabulary it uses below both.
const std::multimap<std::string, std::string> kAllowedHeaders = {
    {"sim", "host/usb/simulated_device.h"},
    // The simulated optical sensor renders what the prism shows by inverting the
    // driver's own distortion correction for the sensor's calibration.
    {"sim", "driver/imaging/image_preprocessor.h"},
};

// Folders that hold no sources of the tree.
bool Skipped(const std::string& folder) {
  return folder.empty() || folder[0] == '.' || folder.rfind("build", 0) == 0 || folder == "docs" ||
         folder == "node_modules";
}

bool IsSource(const fs::path& p) {
  static const std::set<std::string> kExtensions = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc"};
  return kExtensions.count(p.extension().string()) != 0;
}

std::string TopFolder(const fs::path& relative) {
  return relative.empty() ? std::string() : relative.begin()->string();
}

// The repository path an include names: rooted at a top-level folder, or
// relative to the including file; empty for a header outside the tree.
std::string Resolve(const fs::path& root, const fs::path& includer, const std::string& name) {
  if (Allowed().count(TopFolder(fs::path(name))) != 0) return fs::path(name).lexically_normal().generic_string();
  const fs::path beside = (root / includer).parent_path() / name;
  if (!fs::exists(beside)) return {};
  const fs::path relative = beside.lexically_normal().lexically_relative(root);
  if (relative.empty() || TopFolder(relative) == "..") return {};
  return relative.generic_string();
}

// Every include edge the table does not allow, as "file:line: message".
std::vector<std::string> Violations(const fs::path& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> found;
  for (const auto& top : fs::directory_iterator(root)) {
    const std::string folder = top.path().filename().string();
    if (!top.is_directory() || Skipped(folder)) continue;
    const auto row = Allowed().find(folder);
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
      const fs::path file = entry.path().lexically_relative(root);
      if (row == Allowed().end()) {
        found.push_back(file.generic_string() + ": the folder " + folder + " has no row in the include table");
        break;
      }
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch m;
        if (!std::regex_search(line, m, kInclude)) continue;
        const std::string target = Resolve(root, file, m[1].str());
        if (target.empty()) continue;
        const std::string to = TopFolder(fs::path(target));
        if (row->second.count(to) != 0) continue;
        const auto [first, last] = kAllowedHeaders.equal_range(folder);
        bool single = false;
        for (auto it = first; it != last; ++it) single = single || it->second == target;
        if (single) continue;
        found.push_back(file.generic_string() + ":" + std::to_string(number) + ": " + folder + " includes " + target);
      }
    }
  }
  return found;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

TEST(IncludeBoundaries, EveryEdgeOfTheTreeIsInTheTable) {
  const char* source = std::getenv("FP_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::vector<std::string> violations = Violations(source);
  EXPECT_TRUE(violations.empty()) << Lines(violations);
}

// A small tree with one edge of each kind the check must see.
class SmallTree : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("fp_include_tree_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  fs::path root_;
};

TEST_F(SmallTree, NamesTheFileAndLineOfEachEdgeOutsideTheTable) {
  Write("platform/types.h", "#pragma once\n");
  Write("host/service.h", "#pragma once\n#include \"platform/types.h\"\n");
  Write("engine/match/score.cpp",
        "#include \"engine/match/score.h\"\n"
        "#include <vector>\n"
        "#include \"platform/types.h\"\n"
        "#include \"host/service.h\"\n"
        "  #  include \"../../host/service.h\"\n"
        "#include \"sqlite3.h\"\n");
  Write("engine/match/score.h", "#pragma once\n");
  Write("sim/sensor.h", "#include \"host/usb/simulated_device.h\"\n#include \"host/service.h\"\n");
  Write("tests/test_score.cpp", "#include \"host/service.h\"\n#include \"engine/match/score.h\"\n");
  Write("scratch/image.c", "\n");
  Write("build-release/generated.h", "#include \"host/service.h\"\n");

  std::vector<std::string> violations = Violations(root_);
  std::sort(violations.begin(), violations.end());
  EXPECT_EQ(violations, (std::vector<std::string>{
                            "engine/match/score.cpp:4: engine includes host/service.h",
                            "engine/match/score.cpp:5: engine includes host/service.h",
                            "scratch/image.c: the folder scratch has no row in the include table",
                            "sim/sensor.h:2: sim includes host/service.h",
                        }));
}

}  // namespace

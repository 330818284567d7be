// fpctl on folders and away from its build tree: extract DIR --out DIR, match --matrix DIR,
// identify PROBE --gallery DIR, and the plug-ins found by a copied or installed fpctl.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fingers/synth.h"
#include "tests/tools/fpctl/fpctl_runner.h"
#include "tools/imageio/imageio.h"
#include "tools/interchange/minutiae_record.h"

namespace {

namespace fs = std::filesystem;
using fpctl_test::RunResult;

constexpr int kThreshold = 325;

class FpctlFolders : public fpctl_test::FpctlTest {
 protected:
  // Generated impression `impression` of finger `finger` as FOLDER/F_I.png.
  void Print(const std::string& folder, int finger, int impression) {
    sim::ImpressionOptions options;
    options.width = 300;
    options.height = 400;
    const auto im = sim::MakeImpression(sim::MakeMaster(31, finger), impression, options);
    imageio::GreyImage grey{im.image.width, im.image.height, im.image.pixels};
    Write(folder, std::to_string(finger) + "_" + std::to_string(impression) + ".png", grey);
  }
  // One grey level all over: fails the engine's contrast test.
  void Blank(const std::string& folder, const std::string& name) {
    Write(folder, name, imageio::GreyImage{300, 400, std::vector<std::uint8_t>(300 * 400, 128)});
  }
  void Write(const std::string& folder, const std::string& name, const imageio::GreyImage& image) {
    fs::create_directories(Path(folder));
    std::string error;
    ASSERT_TRUE(imageio::WritePng(Path(folder + "/" + name), image, error)) << error;
  }
  std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Path(folder))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string BinaryDir() const {
    const char* bin = std::getenv("FP_BINARY_DIR");
    return bin != nullptr ? bin : ".";
  }
};

std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
      cells.push_back(line.substr(start, comma - start));
    cells.push_back(line.substr(start));
    rows.push_back(cells);
  }
  return rows;
}

int FingerOf(const std::string& name) {
  return std::stoi(name.substr(0, name.find('_')));
}

// Images become one template each; an image the engine would refuse is counted by reason and
// named, files that are no images are left alone, and the progress comes as lines in a log.
TEST_F(FpctlFolders, ExtractFolderWritesATemplatePerImageAndNamesTheRefused) {
  Print("in", 1, 0);
  Print("in", 1, 1);
  Print("in", 2, 0);
  Blank("in", "blank.png");
  std::ofstream(Path("in/notes.txt")) << "not an image";
  const RunResult r = Fpctl("extract in --out out");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Names("out"), (std::vector<std::string>{"1_0.tpl", "1_1.tpl", "2_0.tpl"}));
  EXPECT_NE(r.out.find("4 images, 3 extracted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 refused: 1 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refused: blank.png"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("images per second"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("extracting: 4/4\n"), std::string::npos) << r.err;
  // A folder of nothing usable is an input error.
  Blank("dull", "a.png");
  EXPECT_EQ(Fpctl("extract dull --out none").exitCode, 2);
}

// Each output format holds the image's minutiae as its single-image form does.
TEST_F(FpctlFolders, ExtractFolderWritesEachFormat) {
  Print("in", 3, 0);
  const RunResult json = Fpctl("extract in --out json --format json");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  std::smatch count;
  const std::string list = fpctl_test::ReadAll(Path("json/3_0.json"));
  ASSERT_TRUE(std::regex_search(list, count, std::regex("\"minutiae\": ([0-9]+)"))) << list;
  const std::size_t n = std::stoul(count[1].str());
  ASSERT_GT(n, 0u);
  EXPECT_NE(list.find("\"minutia_list\": [{\"x\""), std::string::npos) << list;

  for (const auto& [format, expected] :
       {std::pair{"iso", interchange::RecordFormat::kIso}, std::pair{"ansi", interchange::RecordFormat::kAnsi}}) {
    ASSERT_EQ(Fpctl(std::string("extract in --out ") + format + " --format " + format).exitCode, 0) << format;
    const std::string text = fpctl_test::ReadAll(Path(std::string(format) + "/3_0." + format));
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    interchange::MinutiaeRecord record;
    interchange::RecordFormat found{};
    std::string error;
    ASSERT_TRUE(interchange::DecodeMinutiaeRecord(bytes.data(), bytes.size(), record, found, error)) << error;
    EXPECT_EQ(found, expected);
    EXPECT_EQ(record.width, 300);
    ASSERT_EQ(record.views.size(), 1u);
    EXPECT_EQ(record.views[0].minutiae.size(), n) << format;
  }
  ASSERT_EQ(Fpctl("extract in --out xyt --format xyt").exitCode, 0);
  const std::string xyt = fpctl_test::ReadAll(Path("xyt/3_0.xyt"));
  EXPECT_EQ(static_cast<std::size_t>(std::count(xyt.begin(), xyt.end(), '\n')), n);
  EXPECT_EQ(Fpctl("extract in --out x --format wsq").exitCode, 2);
}

// Like synth: a folder that holds files is written into only with --force.
TEST_F(FpctlFolders, ExtractFolderOverwritesNothingWithoutForce) {
  Print("in", 1, 0);
  fs::create_directories(Path("out"));
  std::ofstream(Path("out/1_0.tpl")) << "keep";
  const RunResult refused = Fpctl("extract in --out out");
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_EQ(fpctl_test::ReadAll(Path("out/1_0.tpl")), "keep");
  ASSERT_EQ(Fpctl("extract in --out out --force").exitCode, 0);
  EXPECT_NE(fpctl_test::ReadAll(Path("out/1_0.tpl")), "keep");
}

// The square table: names across and down, nothing on the diagonal or for a refused file,
// every other cell a score; same-finger cells match and others do not; the same from images
// and from their templates.
TEST_F(FpctlFolders, MatrixScoresEveryPairInASquareTable) {
  for (int finger : {1, 2})
    for (int impression : {0, 1}) Print("in", finger, impression);
  Blank("in", "3_0.png");
  ASSERT_EQ(Fpctl("extract in --out tpl").exitCode, 0);
  for (const std::string folder : {"in", "tpl"}) {
    const RunResult r = Fpctl("match --matrix " + folder + " --csv " + folder + ".csv");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto rows = CsvRows(fpctl_test::ReadAll(Path(folder + ".csv")));
    const std::size_t n = folder == "in" ? 5 : 4;
    ASSERT_EQ(rows.size(), n + 1) << folder;
    EXPECT_EQ(rows[0][0], "name");
    for (std::size_t p = 1; p <= n; ++p) {
      ASSERT_EQ(rows[p].size(), n + 1) << folder;
      EXPECT_EQ(rows[p][0], rows[0][p]);
      for (std::size_t g = 1; g <= n; ++g) {
        const std::string& cell = rows[p][g];
        if (p == g || rows[p][0] == "3_0.png" || rows[0][g] == "3_0.png") {
          EXPECT_EQ(cell, "") << rows[p][0] << " / " << rows[0][g];
          continue;
        }
        ASSERT_FALSE(cell.empty()) << rows[p][0] << " / " << rows[0][g];
        const bool genuine = FingerOf(rows[p][0]) == FingerOf(rows[0][g]);
        EXPECT_EQ(std::stoi(cell) >= kThreshold, genuine) << rows[p][0] << " / " << rows[0][g] << ": " << cell;
      }
    }
    EXPECT_NE(r.out.find("genuine 4, impostor 8"), std::string::npos) << r.out;
  }
  // JSON: the same table with null where the CSV is empty; the summary then on stderr.
  const RunResult json = Fpctl("match --matrix tpl --json");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_TRUE(std::regex_search(json.out, std::regex(R"("scores":\[\[null,[0-9]+,)"))) << json.out;
  EXPECT_NE(json.err.find("genuine 4, impostor 8"), std::string::npos) << json.err;
}

// 1:N over a folder: the enrolled finger first, the list cut at --top, exit 1 for a stranger.
TEST_F(FpctlFolders, IdentifyAgainstAFolderRanksTheCandidates) {
  for (int finger : {1, 2, 3}) Print("in", finger, 0);
  Print("probes", 2, 1);
  Print("probes", 7, 1);
  ASSERT_EQ(Fpctl("extract in --out gallery").exitCode, 0);
  for (const std::string gallery : {"gallery", "in"}) {
    const RunResult found = Fpctl("identify probes/2_1.png --gallery " + gallery + " --top 2");
    ASSERT_EQ(found.exitCode, 0) << found.err;
    EXPECT_TRUE(std::regex_search(found.out, std::regex(R"(\n  1\. 2_0\.(tpl|png) +score +[0-9]+  match\n)")))
        << found.out;
    EXPECT_NE(found.out.find("\n  2. "), std::string::npos) << found.out;
    EXPECT_EQ(found.out.find("\n  3. "), std::string::npos) << found.out;
  }
  const RunResult stranger = Fpctl("identify probes/7_1.png --gallery gallery --json");
  EXPECT_EQ(stranger.exitCode, 1) << stranger.err;
  EXPECT_NE(stranger.out.find("\"outcome\":\"no_match\""), std::string::npos) << stranger.out;
  // A template as the probe.
  EXPECT_EQ(Fpctl("identify gallery/1_0.tpl --gallery gallery").exitCode, 0);
  EXPECT_EQ(Fpctl("identify probes/missing.png --gallery gallery").exitCode, 2);
}

// A copied fpctl finds the engine where it is told, beside itself, or not at all (with a
// message that says where it looked); a file named explicitly is never swapped for another.
// identify on a database that does not exist answers 3 once the engine is loaded, 4 without it.
TEST_F(FpctlFolders, CopiedFpctlFindsTheEnginePlugIn) {
  const std::string engine = BinaryDir() + "/lib/libMatchEngine.so";
  if (!fs::exists(engine)) GTEST_SKIP() << "the engine is not built";
  fs::create_directories(Path("copy"));
  fs::copy_file(fpctl_, Path("copy/fpctl"));
  fpctl_ = Path("copy/fpctl");
  struct Case {
    std::string environment, options;
    int exitCode;
    std::string says;
  };
  const Case cases[] = {
      {"", "", 4, "FP_MATCH_ENGINE"},
      {"FP_MATCH_ENGINE='" + engine + "'", "", 3, "no template database"},
      {"", "--engine '" + engine + "'", 3, "no template database"},
      {"FP_MATCH_ENGINE='" + engine + "'", "--engine missing.so", 4, "missing.so"},
      {"FP_MATCH_ENGINE=missing.so", "", 4, "missing.so"},
  };
  for (const auto& c : cases) {
    const RunResult r = Fpctl("identify --db none.db " + c.options + " x.png", c.environment);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.environment << " " << c.options << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.environment << " " << c.options << "\n" << r.err;
  }
  fs::copy_file(engine, Path("copy/libMatchEngine.so"));
  EXPECT_EQ(Fpctl("identify --db none.db x.png").exitCode, 3);
}

// `cmake --install` lays out a tree whose fpctl finds both plug-ins without being told.
TEST_F(FpctlFolders, InstalledFpctlFindsItsPlugIns) {
  for (const char* lib : {"libMatchEngine.so", "libSensorDriver.so", "libfpmatch.so"})
    if (!fs::exists(BinaryDir() + "/lib/" + lib)) GTEST_SKIP() << lib << " is not built";
  const std::string install = std::string(FP_TEST_CMAKE) + " --install '" + BinaryDir() + "' --prefix '" +
                              Path("tree") + "' >'" + Path("install.log") + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << fpctl_test::ReadAll(Path("install.log"));
  fpctl_ = Path("tree/bin/fpctl");
  ASSERT_TRUE(fs::exists(fpctl_));
  const RunResult engine = Fpctl("identify --db none.db x.png");
  EXPECT_EQ(engine.exitCode, 3) << engine.err;
  // The driver: the simulated sensor answers through it.
  const RunResult driver = Fpctl("info --sensor sim-b");
  EXPECT_EQ(driver.exitCode, 0) << driver.err;
}

}  // namespace

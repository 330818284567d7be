// fpctl synth end to end: a small dataset on disk, and clear failures for bad requests.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/imageio/imageio.h"

namespace {

namespace fs = std::filesystem;

// The test program lives in BUILD/tests, fpctl in BUILD/bin.
std::string Fpctl() {
  // FP_BINARY_DIR, when set, must name the build root, the folder that holds bin. Without it the
  // running test's own path is taken apart: BUILD/tests/x loses its last two parts and leaves
  // BUILD.
  if (const char* dir = std::getenv("FP_BINARY_DIR")) return std::string(dir) + "/bin/fpctl";
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "fpctl").string();
}

// Runs through the shell, so args are split at spaces and an output path must not contain one.
// Output is thrown away; a test sees nothing but the exit code.
int Synth(const std::string& args) {
  const int status = std::system((Fpctl() + " synth " + args + " >/dev/null 2>&1").c_str());
  // std::system gives a wait status, not the exit code itself. A run ended by a signal becomes -1,
  // which no test expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Clears what an earlier run left but creates nothing, so the command has to make the path itself.
// Callers use it for files as well as folders; names must differ between tests.
fs::path Scratch(const std::string& name) {
  const fs::path dir = fs::path(testing::TempDir()) / ("fp_synth_" + name);
  fs::remove_all(dir);
  return dir;
}

class SynthCommand : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!fs::exists(Fpctl())) GTEST_SKIP() << "fpctl not built";
  }
};

TEST_F(SynthCommand, WritesImagesAndTruthNamedByFingerAndImpression) {
  const fs::path out = Scratch("set");
  ASSERT_EQ(Synth("--fingers 2 --impressions 2 --size 300x400 --seed 9 --fakes --out " + out.string()), 0);
  for (const char* stem : {"1_1", "1_2", "2_1", "2_2", "fake/1_1", "fake/2_2"}) {
    imageio::GreyImage img;
    std::string error;
    ASSERT_TRUE(imageio::ReadImage((out / (std::string(stem) + ".png")).string(), img, error)) << stem << ": " << error;
    EXPECT_EQ(img.width, 300);
    EXPECT_EQ(img.height, 400);
    std::ifstream json(out / (std::string(stem) + ".json"));
    std::stringstream text;
    text << json.rdbuf();
    // These are plain text searches, so the spacing in the JSON counts too.
    EXPECT_NE(text.str().find("\"minutiae\": ["), std::string::npos) << stem;
    EXPECT_NE(text.str().find("\"synthetic\": true"), std::string::npos) << stem;
  }
  // One past each requested count: with two fingers and two impressions, neither finger 3 nor
  // impression 3 may appear.
  EXPECT_FALSE(fs::exists(out / "3_1.png"));
  EXPECT_FALSE(fs::exists(out / "1_3.png"));
  fs::remove_all(out);
}

TEST_F(SynthCommand, SameSeedWritesTheSameImages) {
  const fs::path a = Scratch("a"), b = Scratch("b");
  ASSERT_EQ(Synth("--fingers 1 --impressions 1 --size 200x200 --seed 3 --out " + a.string()), 0);
  ASSERT_EQ(Synth("--fingers 1 --impressions 1 --size 200x200 --seed 3 --out " + b.string()), 0);
  std::ifstream fa(a / "1_1.png", std::ios::binary), fb(b / "1_1.png", std::ios::binary);
  std::stringstream sa, sb;
  sa << fa.rdbuf();
  sb << fb.rdbuf();
  EXPECT_EQ(sa.str(), sb.str());
  fs::remove_all(a);
  fs::remove_all(b);
}

TEST_F(SynthCommand, RefusesBadArguments) {
  const std::string out = " --out " + Scratch("bad").string();
  struct Case {
    const char* args;
    int code;
  };
  // Each case is joined with a usable --out, so the refusal can only come from the argument under
  // test.
  for (const Case& c : {Case{"--fingers 0", 2}, Case{"--fingers many", 2}, Case{"--impressions -1", 2},
                        Case{"--size 10x10", 2}, Case{"--size 400", 2}, Case{"--colour red", 2}, Case{"stray", 2}}) {
    EXPECT_EQ(Synth(std::string(c.args) + out), c.code) << c.args;
  }
  EXPECT_EQ(Synth("--fingers 1"), 2) << "no output directory";
}

TEST_F(SynthCommand, ReportsAnUnwritableDirectory) {
  const fs::path file = Scratch("file");
  // The temporary stream closes at the end of this statement, so a regular file is in place before
  // the command tries to create a folder beneath it.
  std::ofstream(file.string()) << "not a directory";
  EXPECT_EQ(Synth("--fingers 1 --impressions 1 --out " + (file / "sub").string()), 4);
  fs::remove(file);
}

// A folder with files in it would get different fingers under the same names.
TEST_F(SynthCommand, RefusesAFolderThatIsNotEmptyWithoutForceAndRecordsHowTheSetWasMade) {
  const fs::path out = Scratch("full");
  ASSERT_EQ(Synth("--fingers 1 --impressions 1 --size 200x200 --seed 5 --out " + out.string()), 0);
  std::ifstream first(out / "1_1.png", std::ios::binary);
  std::stringstream before;
  before << first.rdbuf();
  // The seed differs from the first run, so an overwrite would show in the image bytes.
  EXPECT_EQ(Synth("--fingers 1 --impressions 1 --size 200x200 --seed 6 --out " + out.string()), 2);
  std::ifstream again(out / "1_1.png", std::ios::binary);
  std::stringstream after;
  after << again.rdbuf();
  EXPECT_EQ(before.str(), after.str()) << "the image was overwritten";
  ASSERT_EQ(Synth("--fingers 1 --impressions 1 --size 200x200 --seed 6 --force --out " + out.string()), 0);
  // Read after the forced run: seed 6 instead of 5 shows that the record was rewritten as well.
  std::ifstream json(out / "1_1.json");
  std::stringstream text;
  text << json.rdbuf();
  for (const char* field :
       {"\"seed\": 6", "\"fingers\": 1", "\"impressions\": 1", "\"size\": \"200x200\"", "\"fakes\": false"})
    EXPECT_NE(text.str().find(field), std::string::npos) << field << "\n" << text.str();
  fs::remove_all(out);
}

TEST_F(SynthCommand, WritesAContactSheet) {
  const fs::path sheet = Scratch("sheet.png");
  ASSERT_EQ(Synth("--contact-sheet " + sheet.string()), 0);
  imageio::GreyImage img;
  std::string error;
  ASSERT_TRUE(imageio::ReadImage(sheet.string(), img, error)) << error;
  // Four cells and five 4-pixel gaps each way: 820 by 1020.
  EXPECT_EQ(img.width, 4 * 200 + 5 * 4);
  EXPECT_EQ(img.height, 4 * 250 + 5 * 4);
  fs::remove(sheet);
}

}  // namespace

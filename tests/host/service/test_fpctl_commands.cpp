// The template database commands of fpctl, run as a user runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/fingers/synth.h"
#include "tools/imageio/imageio.h"

namespace {

namespace fs = std::filesystem;

// An exit code of -1 means that the command could not be started or did not exit normally. It
// equals none of the codes the tests expect, so such a run fails them.
struct Result {
  int exitCode = -1;
  std::string out;  // stdout and stderr together
};

// Each test gets its own temporary directory, which holds both its images and, through
// XDG_DATA_HOME, the default database. Commands within one test therefore share a database, while
// the data of the user running the tests stays untouched.
class FpctlCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("FP_BINARY_DIR");
    fpctl_ = std::string(bin != nullptr ? bin : ".") + "/bin/fpctl";
    if (!fs::exists(fpctl_)) GTEST_SKIP() << "fpctl is not built";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/fp-fpctl-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped, when no directory was made and dir_ is still
    // empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The arguments go to the shell as they are, so callers must quote paths themselves. Standard
  // error is merged into the pipe because the tests look for error messages in the same text.
  Result Run(const std::string& arguments) {
    const std::string command = "XDG_DATA_HOME='" + dir_ + "/data' '" + fpctl_ + "' " + arguments + " 2>&1";
    Result result;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.out += buffer;
      // The loop above reads to the end of the output first, so the command cannot stall on a full
      // pipe while pclose waits for it.
      const int status = ::pclose(pipe);
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
  }

  // The same finger number gives the same master print, and the impression number varies how it is
  // laid down. Image(0, 1) and Image(0, 2) are two prints of one finger, stored as 0_1.png and
  // 0_2.png.
  std::string Image(int finger, int impression) {
    sim::ImpressionOptions options;
    options.width = 300;
    options.height = 400;
    const auto im = sim::MakeImpression(sim::MakeMaster(31, finger), impression, options);
    imageio::GreyImage grey;
    grey.width = im.image.width;
    grey.height = im.image.height;
    grey.pixels = im.image.pixels;
    const std::string path = dir_ + "/" + std::to_string(finger) + "_" + std::to_string(impression) + ".png";
    std::string error;
    // An ASSERT would not compile here, because it returns without a value and this method returns
    // a string.
    EXPECT_TRUE(imageio::WritePng(path, grey, error)) << error;
    return path;
  }

  std::string fpctl_;
  std::string dir_;
};

// Exit code 2 stands for bad arguments and unreadable images, 3 for a database that is not there.
// The expected text is looked up as a substring, so wording around it may change.
TEST_F(FpctlCommands, BadArgumentsAndUnreadableFiles) {
  struct Case {
    std::string arguments;
    int exitCode;
    std::string says;
  };
  const Case cases[] = {
      {"enroll --finger 1 x.png", 2, "--identity NAME is required"},
      {"enroll --identity a x.png", 2, "--finger is required"},
      {"enroll --identity a --finger 1", 2, "at least one IMAGE"},
      {"verify --identity a --finger 0 x.png", 2, "from 1 to 10"},
      {"verify --identity a --finger 1 x.png y.png", 2, "exactly one IMAGE"},
      {"identify", 2, "exactly one IMAGE"},
      {"delete", 2, "--identity NAME [--finger F] or --all"},
      {"verify --identity a --finger left-pinkie x.png", 2, "a name such as right-index"},
      {"delete --all --identity a", 2, "either"},
      {"list --colour", 2, "colour"},
      {"enroll --identity a --finger 1 /nonexistent/x.png", 2, "cannot open /nonexistent/x.png"},
      {"list --db /nonexistent/folder/x.db", 3, "no template database at /nonexistent/folder/x.db"},
      {"--verbose list --db /nonexistent/folder/x.db", 3, "(WINBIO_E_DATABASE_CANT_FIND 0x80098015)"},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.arguments << "\n" << r.out;
  }
  // The name ends in .png but the content is plain text, so the refusal has to come from reading
  // the file.
  const std::string notAnImage = dir_ + "/notes.png";
  {
    std::FILE* f = std::fopen(notAnImage.c_str(), "w");
    std::fputs("hello", f);
    std::fclose(f);
  }
  const Result r = Run("enroll --identity a --finger 1 '" + notAnImage + "'");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find(notAnImage + ": unsupported image format"), std::string::npos) << r.out;
}

TEST_F(FpctlCommands, EnrollVerifyIdentifyListDelete) {
  // Alice is enrolled with a1 and a2, Bob with b1 alone. The prints a3 and b2 are never stored;
  // they serve as fresh impressions to match against.
  const std::string a1 = Image(0, 1), a2 = Image(0, 2), a3 = Image(0, 3), b1 = Image(1, 1), b2 = Image(1, 2);
  struct Step {
    std::string arguments;
    int exitCode;
    std::string says;
  };
  // The steps run in order on one database, so moving one changes what later ones see. Both
  // attempts to enroll mallory are refused, which is why list still counts 2. Deleting bob leaves
  // 1, the number that delete --all reports. The print b2 goes through three answers: identified
  // with code 0, no match with 1 once bob is gone, and 3 when the database is empty. Fingers given
  // as numbers come back as names: 2 as right-index, 3 as right-middle.
  const Step steps[] = {
      {"enroll --identity alice --finger 2 '" + a1 + "' '" + a2 + "'", 0,
       "enrolled alice right-index: 2 of 2 images stored"},
      {"enroll --identity bob --finger left-index '" + b1 + "'", 0, "enrolled bob left-index"},
      {"enroll --identity mallory --finger 1 '" + a3 + "'", 5, "enrolled already as alice right-index"},
      {"--verbose enroll --identity mallory --finger 1 '" + a3 + "'", 5, "WINBIO_E_DUPLICATE_ENROLLMENT 0x8009801C"},
      {"verify --identity alice --finger right-index '" + a3 + "'", 0, "match: alice right-index"},
      {"verify --identity alice --finger 2 '" + b2 + "'", 1, "no match: alice right-index"},
      {"--verbose verify --identity alice --finger 2 '" + b2 + "'", 1, "WINBIO_E_NO_MATCH 0x80098005"},
      // Without --finger every enrolled finger of the person is tried.
      {"verify --identity bob '" + b2 + "'", 0, "match: bob left-index"},
      {"verify --identity alice --finger 3 '" + a3 + "'", 3, "not enrolled: alice right-middle"},
      {"verify --identity carol '" + a3 + "'", 3, "not enrolled: carol"},
      {"identify '" + b2 + "'", 0, "identified bob left-index"},
      {"list", 0, "2 enrolled fingers in " + dir_ + "/data/fpctl/fingerprints.db"},
      {"delete --identity bob --finger 3", 3, "not enrolled: bob right-middle"},
      {"delete --identity bob", 0, "deleted 1"},
      {"identify '" + b2 + "'", 1, "no match: this finger is not enrolled"},
      {"delete --all --yes", 0, "deleted 1 enrolled finger"},
      {"identify '" + b2 + "'", 3, "nobody is enrolled"},
  };
  for (const auto& s : steps) {
    const Result r = Run(s.arguments);
    EXPECT_EQ(r.exitCode, s.exitCode) << s.arguments << "\n" << r.out;
    EXPECT_NE(r.out.find(s.says), std::string::npos) << s.arguments << "\n" << r.out;
  }
}

}  // namespace

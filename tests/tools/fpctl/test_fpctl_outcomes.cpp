// fpctl as a script sees it: one exit code per kind of outcome, errors on standard error and
// results on standard output, JSON where asked, stored names that cannot steer the terminal,
// and nothing created, overwritten or deleted by surprise.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "host/storage/record_database.h"
#include "sim/fingers/synth.h"
#include "tests/tools/fpctl/fpctl_runner.h"
#include "tools/imageio/imageio.h"
#include "tools/interchange/minutiae_record.h"

namespace {

namespace fs = std::filesystem;
using fpctl_test::RunResult;

// Runs the fpctl program through the inherited Fpctl(), whose RunResult holds the exit code,
// standard output and standard error, and checks them against fixed numbers and phrases. The input
// images are synthetic PNGs written to the scratch folder by Image(). That folder also holds the
// default database, so within a test the order of calls matters: an enroll must come before the
// verify, identify or delete that relies on it. The last test decodes the files that extract
// writes and compares them with its JSON.
class FpctlOutcomes : public fpctl_test::FpctlTest {
 protected:
  // A generated impression as a PNG in the scratch folder.
  std::string Image(int finger, int impression, int width = 300, int height = 400) {
    // The finger number and the constant 31 go into the master and the impression number into its
    // print, so Image(1, 1) and Image(1, 2) are two prints of one finger.
    sim::ImpressionOptions options;
    options.width = width;
    options.height = height;
    const auto im = sim::MakeImpression(sim::MakeMaster(31, finger), impression, options);
    imageio::GreyImage grey;
    grey.width = im.image.width;
    grey.height = im.image.height;
    grey.pixels = im.image.pixels;
    // The name has the form F_I.png, so Image(2, 1) writes 2_1.png. The size is not part of it: a
    // second call with the same numbers writes to the same path.
    const std::string path = Path(std::to_string(finger) + "_" + std::to_string(impression) + ".png");
    std::string error;
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // a string. The path is returned even when the write failed.
    EXPECT_TRUE(imageio::WritePng(path, grey, error)) << error;
    return path;
  }

  bool DriverBuilt() const {
    const char* bin = std::getenv("FP_BINARY_DIR");
    return fs::exists(std::string(bin != nullptr ? bin : ".") + "/lib/libSensorDriver.so");
  }
};

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Every key of the JSON text is snake_case.
void ExpectSnakeCaseKeys(const std::string& json) {
  // Takes quoted text directly followed by a colon as a key. Group 1 is the key without its
  // quotes, and the whole of it must match: finger_name passes, fingerName would not.
  static const std::regex key("\"([^\"]*)\":");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), key); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex("[a-z][a-z0-9_]*"))) << (*it)[1] << " in " << json;
}

TEST_F(FpctlOutcomes, BadInputEndsInOneLineOnStandardErrorNeverAnAbort) {
  // A folder with an image's extension: only a look at the file type can tell it from a picture.
  fs::create_directories(Path("folder.png"));
  fs::create_directories(Path("set"));
  // The target is relative to the link's own folder, so it resolves to set/5_1.png again and can
  // never be opened.
  fs::create_symlink("5_1.png", Path("set/5_1.png"));  // a link to itself
  // The name has the F_I shape, but its twenty digits exceed even an unsigned 64-bit integer
  // (about 1.8e19), so converting the number has to fail without ending the run.
  std::ofstream(Path("set/99999999999999999999_1.png")) << "x";
  struct Case {
    std::string arguments, environment;
    int exitCode;
    std::string says;
  };
  // The verify case expects no database, so it also relies on the failed enroll before it not
  // having created one.
  const Case cases[] = {
      {"extract folder.png", "", 2, "is a folder"},
      {"extract /dev/zero", "", 2, "not a regular file"},
      {"match /dev/zero folder.png", "", 2, "not a regular file"},
      {"enroll --identity a --finger 1 folder.png", "", 2, "is a folder"},
      {"eval set", "", 2, "no images named F_I"},
      {"demo", "TMPDIR=/nonexistent/tmp", 4, "TMPDIR"},
      {"verify --identity a folder.png", "", 3, "no template database"},
      {"frobnicate", "", 2, "unknown command"},
  };
  for (const auto& c : cases) {
    const RunResult r = Fpctl(c.arguments, c.environment);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.arguments << "\n" << r.err;
    // A script that reads standard output must not take an error message for a result.
    EXPECT_EQ(r.out, "") << c.arguments;
    // The C++ runtime prints "terminate called" when an exception escapes main, so this word would
    // give away an abort.
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << c.arguments << "\n" << r.err;
  }
  // The folder's odd names are skipped, each with a note, not fatal.
  const RunResult eval = Fpctl("eval set");
  EXPECT_NE(eval.err.find("skipped 99999999999999999999_1.png"), std::string::npos) << eval.err;
  EXPECT_NE(eval.err.find("skipped 5_1.png"), std::string::npos) << eval.err;
  EXPECT_EQ(Lines(Fpctl("extract /dev/zero").err), 1);
}

TEST_F(FpctlOutcomes, VersionAndExitCodeTableInHelp) {
  const RunResult version = Fpctl("--version");
  EXPECT_EQ(version.exitCode, 0);
  // regex_match covers the whole output: "fpctl 1.2" or "fpctl 1.2.3" and one newline, with
  // nothing before or after.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("fpctl [0-9]+\\.[0-9]+(\\.[0-9]+)?\n"))) << version.out;
  const RunResult help = Fpctl("help");
  EXPECT_EQ(help.exitCode, 0);
  for (const char* line : {"0    success", "1    no match", "3    not enrolled", "130  cancelled"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  // The hint to the help comes once.
  const RunResult usage = Fpctl("extract a.png b.png");
  EXPECT_EQ(usage.exitCode, 2);
  // Two lines are the error itself and one hint; a hint printed twice would make three.
  EXPECT_EQ(Lines(usage.err), 2) << usage.err;
  EXPECT_NE(Fpctl("capture --timeout 0").err.find("from 0.1 to 36000"), std::string::npos);
}

TEST_F(FpctlOutcomes, ListDoesNotCreateTheDefaultDatabaseAndEnrollCreatesItPrivate) {
  const std::string db = Path("data/fpctl/fingerprints.db");
  // Must run before any enroll, while the scratch folder has no database yet.
  const RunResult list = Fpctl("list");
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("0 enrolled fingers"), std::string::npos) << list.out;
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(Path("data/fpctl")));
  // A missing database gives 3, not the 1 of a finger that was compared and did not match.
  EXPECT_EQ(Fpctl("identify '" + Image(1, 1) + "'").exitCode, 3);
  EXPECT_FALSE(fs::exists(db));

  ASSERT_EQ(Fpctl("enroll --identity a --finger 1 '" + Image(1, 1) + "'").exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. 0600 lets only the owner read and
  // write; the folder below needs 0700, as entering it takes the execute bit.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path("data/fpctl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FpctlOutcomes, StoredNamesCannotSteerTheTerminal) {
  // A crafted database: a name with an escape sequence, a bell and a NUL.
  const std::string db = Path("crafted.db");
  {
    // Lives in an inner scope, so the database object is destroyed before fpctl opens the same
    // file.
    std::unique_ptr<host::RecordDatabase> database;
    host::StorageOptions options;
    options.path = db;
    ASSERT_EQ(host::RecordDatabase::Open(options, database), S_OK);
    WINBIO_IDENTITY identity{};
    identity.Type = WINBIO_ID_TYPE_GUID;
    identity.Value.TemplateGuid.Data1 = 7;
    const char raw[] = "evil\x1b]0;owned\x07\x00hidden\x9b";
    // The explicit length keeps the embedded NUL, where a plain C string would end after \x07.
    // sizeof is 23 with the literal's own terminator, so the name has 22 bytes.
    const std::string name(raw, sizeof raw - 1);
    // The name travels as the payload. The three-byte blob stands where a template would be, and
    // list still has to exit with 0.
    const std::vector<std::uint8_t> payload(name.begin(), name.end()), blob = {1, 2, 3};
    ASSERT_EQ(database->Add(identity, 2, blob.data(), blob.size(), payload.data(), payload.size()), S_OK);
  }
  const RunResult list = Fpctl("list --db '" + db + "'");
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find('\x07'), std::string::npos);
  // The doubled backslashes are C++ escapes: the output holds the four visible characters \x1b in
  // place of the one control byte.
  EXPECT_NE(list.out.find("evil\\x1b]0;owned\\x07\\x00hidden\\x9b"), std::string::npos) << list.out;

  // Names typed on the command line come back escaped too.
  const std::string image = Image(2, 1);
  // The shell's printf turns \033 into a real escape byte, and the double quotes keep the result
  // one argument.
  const RunResult enroll = Fpctl("enroll --identity \"$(printf 'bad\\033[2Jname')\" --finger 4 '" + image + "'");
  ASSERT_EQ(enroll.exitCode, 0) << enroll.err;
  const RunResult identify = Fpctl("identify '" + image + "'");
  EXPECT_EQ(identify.exitCode, 0) << identify.err;
  EXPECT_NE(identify.out.find("identified bad\\x1b[2Jname right-ring"), std::string::npos) << identify.out;
  EXPECT_EQ(identify.out.find('\x1b'), std::string::npos);
}

TEST_F(FpctlOutcomes, JsonGoesToStandardOutputOrTheFileNamed) {
  ASSERT_EQ(Fpctl("enroll --identity alice --finger right-index '" + Image(1, 1) + "'").exitCode, 0);
  for (const char* option : {"--json", "--json=-"}) {
    const RunResult list = Fpctl(std::string("list ") + option);
    EXPECT_EQ(list.exitCode, 0);
    // An opening brace as the first character means that no plain text precedes the JSON.
    EXPECT_EQ(list.out.front(), '{') << list.out;
    EXPECT_NE(list.out.find("\"finger_name\":\"right-index\""), std::string::npos) << list.out;
    // "-" has to mean standard output; taken as a file name it would leave a file in the scratch
    // folder.
    EXPECT_FALSE(fs::exists(Path("-")));
    ExpectSnakeCaseKeys(list.out);
  }
  // Verifies with impression 2 against the enrolled impression 1. As the JSON goes to a file,
  // standard output keeps the plain-text result.
  const RunResult toFile = Fpctl("verify --identity alice --json=out.json '" + Image(1, 2) + "'");
  EXPECT_EQ(toFile.exitCode, 0) << toFile.err;
  EXPECT_NE(toFile.out.find("match: alice right-index"), std::string::npos) << toFile.out;
  const std::string json = fpctl_test::ReadAll(Path("out.json"));
  EXPECT_NE(json.find("\"outcome\":\"match\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"score\":"), std::string::npos) << json;
  ExpectSnakeCaseKeys(json);
  const RunResult missingFolder = Fpctl("identify --json=/nonexistent/dir/x.json '" + Image(1, 2) + "'");
  EXPECT_EQ(missingFolder.exitCode, 2);
  EXPECT_NE(missingFolder.err.find("no folder /nonexistent/dir"), std::string::npos) << missingFolder.err;
}

TEST_F(FpctlOutcomes, EnrollReportsThePartsTheTemplateHolds) {
  // 256 usable images: the template holds at most 255 parts, and says so.
  const std::string image = Image(3, 1, 200, 240);
  std::string images;
  // Repeats one image path 256 times, each with a leading space as separator, so a single picture
  // is enough to pass the limit by one.
  for (int i = 0; i < 256; ++i) images += " '" + image + "'";
  const RunResult r = Fpctl("enroll --identity many --finger 1 --json" + images);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Stored and usable counts are reported apart, 255 and 256, and the dropped part does not turn
  // the exit code into a failure.
  EXPECT_NE(r.out.find("\"stored\":255"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"usable\":256"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("255 of 256 images stored"), std::string::npos) << r.out;
}

TEST_F(FpctlOutcomes, DeleteAllAsksOrNeedsYes) {
  ASSERT_EQ(Fpctl("enroll --identity a --finger 1 '" + Image(1, 1) + "'").exitCode, 0);
  const RunResult refused = Fpctl("delete --all");
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--yes"), std::string::npos) << refused.err;
  // The space after "finger" matters: it tells the singular from "fingers" and shows that the
  // refused delete removed nothing.
  EXPECT_NE(Fpctl("list").out.find("1 enrolled finger "), std::string::npos);
  const RunResult confirmed = Fpctl("delete --all --yes");
  EXPECT_EQ(confirmed.exitCode, 0) << confirmed.err;
  EXPECT_NE(confirmed.out.find("deleted 1 enrolled finger"), std::string::npos) << confirmed.out;
}

TEST_F(FpctlOutcomes, CaptureChecksItsOutputsBeforeTheSensorAndCancelsOnCtrlC) {
  if (!DriverBuilt()) GTEST_SKIP() << "the sensor driver is not built";
  for (const char* option : {"--png", "--out", "--json="}) {
    const std::string o = option;
    // --json takes its value only inline, so the path is joined to the equals sign; --png and
    // --out take it as the next word.
    const RunResult r = Fpctl("capture " + o + (o.back() == '=' ? "" : " ") + "/nonexistent/dir/x");
    EXPECT_EQ(r.exitCode, 2) << option << "\n" << r.err;
    EXPECT_EQ(r.err.find("preparing the sensor"), std::string::npos) << option << "\n" << r.err;
  }
  // Ctrl-C while the driver prepares the sensor (about 3 s) ends the command as cancelled.
  const RunResult r = Fpctl("capture --script ''", "timeout --preserve-status -s INT 1");
  // 130 is 128 plus 2, the number of SIGINT. The timeout prefix sends that signal after one
  // second, and --preserve-status passes on fpctl's own code instead of timeout's 124.
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
}

}  // namespace

namespace {

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  const std::string text = fpctl_test::ReadAll(path);
  return {text.begin(), text.end()};
}

// The interchange outputs of extract hold the same minutiae as its JSON list, in pixels of the
// input image at its own resolution (a 400 ppi image's minutiae lie inside its 300 x 400 frame).
TEST_F(FpctlOutcomes, ExtractWritesTheMinutiaeInInterchangeFormats) {
  const std::string image = Image(2, 0);
  const RunResult r = Fpctl("extract " + image + " --ppi 400 --iso " + Path("m.iso") + " --ansi " + Path("m.ansi") +
                            " --xyt " + Path("m.xyt") + " --json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Holds iterators into r.out, so r has to outlive it.
  std::smatch count;
  // Matches the key followed by a number, which is the count, and not a list under the same name.
  ASSERT_TRUE(std::regex_search(r.out, count, std::regex("\"minutiae\": ([0-9]+)"))) << r.out;
  const std::size_t n = std::stoul(count[1].str());
  // With zero minutiae the comparisons below would hold without proving anything.
  ASSERT_GT(n, 0u);
  for (const auto& [file, expected] :
       {std::pair{"m.iso", interchange::RecordFormat::kIso}, std::pair{"m.ansi", interchange::RecordFormat::kAnsi}}) {
    const auto bytes = ReadBytes(Path(file));
    interchange::MinutiaeRecord record;
    interchange::RecordFormat format{};
    std::string error;
    // Stops here on failure, as the checks below read the decoded record. The decoder reports the
    // format it found, which is then compared with the option used.
    ASSERT_TRUE(interchange::DecodeMinutiaeRecord(bytes.data(), bytes.size(), record, format, error)) << error;
    EXPECT_EQ(format, expected);
    EXPECT_EQ(record.width, 300);
    // 400 / 2.54 is 157.48, kept as the whole number 157.
    EXPECT_EQ(record.xResolution, interchange::PixelsPerCentimetre(400));  // 157 pixels per centimetre
    // Has to be an ASSERT, because views[0] is read next.
    ASSERT_EQ(record.views.size(), 1u);
    EXPECT_EQ(record.views[0].minutiae.size(), n);
    for (const auto& m : record.views[0].minutiae) {
      EXPECT_LT(m.x, 300);
      EXPECT_LT(m.y, 400);
    }
  }
  const std::string xyt = fpctl_test::ReadAll(Path("m.xyt"));
  // The xyt file holds one line per minutia, so its newlines give the count.
  EXPECT_EQ(static_cast<std::size_t>(std::count(xyt.begin(), xyt.end(), '\n')), n);
  const std::regex kind("\"kind\": \"(ending|bifurcation)\"");
  // The distance from the first match to the end iterator is the number of matches. The regex is a
  // named variable because the iterator keeps a pointer to it.
  const auto kinds = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), kind), std::sregex_iterator());
  EXPECT_EQ(static_cast<std::size_t>(kinds), n);
}

}  // namespace

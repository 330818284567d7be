/*
 * Tests the fingerprint matching library through its C interface, using generated prints whose
 * finger is known in advance. Most tests turn cached images into templates, compare them and check
 * the scores against FPM_THRESHOLD or against each other. Others feed in bad arguments and damaged
 * templates, run the example program on image files, and list the symbols of the shared library.
 * The last two find their binaries through FP_BINARY_DIR.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "include/fpmatch.h"
#include "sim/fingers/synth.h"

namespace {

struct TemplateDeleter {
  void operator()(fpm_template* t) const { fpm_template_free(t); }
};
using Template = std::unique_ptr<fpm_template, TemplateDeleter>;

// Makes each print once, since several tests use the same ones; empty pixels mark an entry not
// made yet. References stay valid because std::map does not move its elements. The cache has no
// lock, so fetch prints before starting threads.
const sim::Image& Print(int finger, int impression) {
  static std::map<std::pair<int, int>, sim::Image> cache;
  auto& image = cache[{finger, impression}];
  if (image.pixels.empty()) {
    sim::ImpressionOptions options;
    options.width = 320;
    options.height = 400;
    image = sim::MakeImpression(sim::MakeMaster(7, finger), impression, options).image;
  }
  return image;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// result may be null, so callers check it before use.
Template FromImage(const sim::Image& image, int ppi = 500) {
  fpm_template* t = nullptr;
  EXPECT_EQ(fpm_template_from_image(image.pixels.data(), image.width, image.height, image.width, ppi, &t), FPM_OK);
  return Template(t);
}

int Score(const fpm_template* a, const fpm_template* b) {
  // Stays -1 if a failing comparison writes nothing, which keeps it apart from a score of 0.
  int score = -1;
  EXPECT_EQ(fpm_compare(a, b, &score), FPM_OK);
  return score;
}

TEST(Fpmatch, SameFingerMatchesAndOtherFingersDoNot) {
  Template a = FromImage(Print(1, 0)), b = FromImage(Print(1, 1)), c = FromImage(Print(2, 0));
  ASSERT_TRUE(a && b && c);
  EXPECT_GE(fpm_template_minutiae(a.get()), 12);
  EXPECT_GE(Score(a.get(), b.get()), FPM_THRESHOLD);
  EXPECT_LT(Score(a.get(), c.get()), FPM_THRESHOLD);
  // A template compared with itself must give exactly 9999; the stride test below relies on the
  // same value.
  EXPECT_EQ(Score(a.get(), a.get()), 9999);
}

TEST(Fpmatch, SerialisedTemplatesCompareExactlyAsTheOriginals) {
  Template a = FromImage(Print(1, 0)), b = FromImage(Print(1, 1));
  ASSERT_TRUE(a && b);
  std::size_t size = 0;
  // A null buffer with capacity 0 asks for the size alone and must succeed.
  ASSERT_EQ(fpm_template_serialize(a.get(), nullptr, 0, &size), FPM_OK);
  ASSERT_GT(size, 0u);
  ASSERT_LE(size, static_cast<std::size_t>(FPM_MAX_TEMPLATE_SIZE));
  std::vector<std::uint8_t> bytes(size);
  std::size_t written = 0;
  // One byte too few must be refused, yet the needed size is still reported.
  EXPECT_EQ(fpm_template_serialize(a.get(), bytes.data(), size - 1, &written), FPM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(written, size);
  ASSERT_EQ(fpm_template_serialize(a.get(), bytes.data(), bytes.size(), &written), FPM_OK);
  fpm_template* loaded = nullptr;
  ASSERT_EQ(fpm_template_load(bytes.data(), bytes.size(), &loaded), FPM_OK);
  Template back(loaded);
  // Both argument orders are checked, each against the original in the same position, so the test
  // does not assume that scores are symmetric.
  EXPECT_EQ(Score(back.get(), b.get()), Score(a.get(), b.get()));
  EXPECT_EQ(Score(b.get(), back.get()), Score(b.get(), a.get()));
}

TEST(Fpmatch, PreparedProbeGivesTheScoresOfSingleComparisons) {
  Template probe = FromImage(Print(3, 0));
  ASSERT_TRUE(probe);
  fpm_probe* prepared = nullptr;
  ASSERT_EQ(fpm_probe_prepare(probe.get(), &prepared), FPM_OK);
  // Finger 3 is the probe's own finger and the other three are not, so matching and differing
  // pairs both go through the prepared probe.
  for (int finger = 1; finger <= 4; ++finger) {
    Template gallery = FromImage(Print(finger, 1));
    ASSERT_TRUE(gallery);
    int score = -1;
    ASSERT_EQ(fpm_probe_compare(prepared, gallery.get(), &score), FPM_OK);
    EXPECT_EQ(score, Score(probe.get(), gallery.get())) << finger;
  }
  fpm_probe_free(prepared);
}

TEST(Fpmatch, ThreadsComparingAtOnceGetTheSameScores) {
  Template a = FromImage(Print(1, 0)), b = FromImage(Print(1, 1)), c = FromImage(Print(2, 0));
  const int ab = Score(a.get(), b.get()), ac = Score(a.get(), c.get());
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes its own element, so no lock is needed, and the
  // counters are read after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        int s1 = 0, s2 = 0;
        fpm_compare(a.get(), b.get(), &s1);
        fpm_compare(a.get(), c.get(), &s2);
        wrong[t] += (s1 != ab) + (s2 != ac);
      }
    });
  for (auto& thread : threads) thread.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(Fpmatch, RefusalsSayWhy) {
  const sim::Image& print = Print(1, 0);
  std::vector<std::uint8_t> flat(300 * 300, 200);
  std::vector<std::uint8_t> garbage(100, 0x5A);
  // Starts as a non-null dummy value, so the null check after the loop shows that a refused call
  // cleared the output.
  fpm_template* t = reinterpret_cast<fpm_template*>(1);
  struct Case {
    const char* what;
    fpm_status status;
    fpm_status expected;
  };
  // The calls run here, in order, while the array is being filled; the loop below merely compares
  // the stored results. They all share t, so the later check sees what the last of them left.
  const Case cases[] = {
      {"null pixels", fpm_template_from_image(nullptr, 10, 10, 10, 500, &t), FPM_E_ARGUMENT},
      {"stride below width", fpm_template_from_image(flat.data(), 300, 300, 299, 500, &t), FPM_E_ARGUMENT},
      {"resolution 0", fpm_template_from_image(flat.data(), 300, 300, 300, 0, &t), FPM_E_ARGUMENT},
      {"30 x 30 image", fpm_template_from_image(flat.data(), 30, 30, 30, 500, &t), FPM_E_IMAGE_SIZE},
      {"flat image", fpm_template_from_image(flat.data(), 300, 300, 300, 500, &t), FPM_E_LOW_CONTRAST},
      {"garbage template", fpm_template_load(garbage.data(), garbage.size(), &t), FPM_E_BAD_TEMPLATE},
      {"empty template", fpm_template_load(garbage.data(), 0, &t), FPM_E_BAD_TEMPLATE},
      {"null compare", fpm_compare(nullptr, nullptr, nullptr), FPM_E_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, c.expected) << c.what;
    EXPECT_STRNE(fpm_status_text(c.status), "unknown status") << c.what;
  }
  EXPECT_EQ(t, nullptr);
  // A stride wider than the image reads only the image's own columns.
  std::vector<std::uint8_t> padded(static_cast<std::size_t>(print.width + 17) * print.height, 0);
  // Each 320-pixel row goes to the start of a 337-byte row, leaving 17 zero bytes behind it; row 2
  // starts at byte 674.
  for (int y = 0; y < print.height; ++y)
    std::copy_n(print.pixels.begin() + static_cast<std::ptrdiff_t>(y) * print.width, print.width,
                padded.begin() + static_cast<std::ptrdiff_t>(y) * (print.width + 17));
  fpm_template* strided = nullptr;
  ASSERT_EQ(fpm_template_from_image(padded.data(), print.width, print.height, print.width + 17, 500, &strided), FPM_OK);
  Template plain = FromImage(print);
  // Had the padding been read as image, the template would differ from the plain one and the score
  // would be expected to drop below 9999.
  EXPECT_EQ(Score(strided, plain.get()), 9999);
  fpm_template_free(strided);
}

TEST(Fpmatch, EveryDamagedTemplateIsRefusedOrLoadsSafely) {
  Template a = FromImage(Print(1, 0));
  std::size_t size = 0;
  fpm_template_serialize(a.get(), nullptr, 0, &size);
  std::vector<std::uint8_t> bytes(size);
  fpm_template_serialize(a.get(), bytes.data(), size, &size);
  // Tries every truncated length from 0 to size - 1. Either outcome is accepted, but a template
  // that loads must also compare without an error.
  for (std::size_t n = 0; n < size; ++n) {
    fpm_template* t = nullptr;
    const fpm_status status = fpm_template_load(bytes.data(), n, &t);
    if (status == FPM_OK) {
      int score = 0;
      EXPECT_EQ(fpm_compare(t, a.get(), &score), FPM_OK);
      fpm_template_free(t);
    }
  }
  // Damages one byte at a time, at every third position, with the length intact. The damaged
  // template is now the second argument, whereas the truncated one was the first.
  for (std::size_t i = 0; i < size; i += 3) {
    std::vector<std::uint8_t> flipped = bytes;
    flipped[i] ^= 0xA5;
    fpm_template* t = nullptr;
    if (fpm_template_load(flipped.data(), flipped.size(), &t) == FPM_OK) {
      int score = 0;
      EXPECT_EQ(fpm_compare(a.get(), t, &score), FPM_OK);
      fpm_template_free(t);
    }
  }
}

// Writes a binary PGM: a text header with width, height and maximum value 255, then one byte per
// pixel, row by row. Binary mode keeps pixel bytes that equal a newline from being translated.
void WritePgm(const std::filesystem::path& path, const sim::Image& image) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << image.width << " " << image.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
}

TEST(FpmatchExample, ComparesTwoImageFiles) {
  const char* binaryDir = std::getenv("FP_BINARY_DIR");
  ASSERT_NE(binaryDir, nullptr);
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("fpmatch_example_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  WritePgm(dir / "a.pgm", Print(1, 0));
  WritePgm(dir / "b.pgm", Print(1, 1));
  WritePgm(dir / "c.pgm", Print(2, 0));
  const std::string program = std::string(binaryDir) + "/bin/fpmatch_example ";
  // Returns the exit code, or -1 if the shell did not exit normally, which equals none of the
  // codes expected below: 0 for a match, 1 for no match, 2 for a missing file.
  auto run = [&](const std::string& args) {
    const int status = std::system((program + args + " > " + (dir / "out.txt").string()).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run((dir / "a.pgm").string() + " " + (dir / "b.pgm").string()), 0);
  EXPECT_EQ(run((dir / "a.pgm").string() + " " + (dir / "c.pgm").string()), 1);
  EXPECT_EQ(run((dir / "a.pgm").string() + " " + (dir / "missing.pgm").string() + " 2>/dev/null"), 2);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Collects the command's output in pieces of up to 511 characters, so longer lines arrive whole.
// If the pipe cannot be opened the result is empty.
std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST(FpmatchLibrary, ExportsOnlyItsCFunctions) {
  const std::string path = std::string(std::getenv("FP_BINARY_DIR")) + "/lib/libfpmatch.so";
  // With 2>&1 an error message from nm lands in the list too, where it fails the prefix check
  // instead of passing unnoticed.
  const std::string symbols = Capture("nm -D --defined-only '" + path + "' 2>&1");
  std::size_t start = 0, count = 0;
  while (start < symbols.size()) {
    const std::size_t end = symbols.find('\n', start);
    const std::string line = symbols.substr(start, end - start);
    if (!line.empty()) {
      // The name follows the last space of the line. Searching backwards from position 0 can match
      // only at the start, so this tests for the prefix "fpm_".
      EXPECT_EQ(line.substr(line.rfind(' ') + 1).rfind("fpm_", 0), 0u) << line;
      ++count;
    }
    // The last line may lack a newline; substr has then already taken the rest of the text.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The exact count catches a function that is no longer exported, and an empty list, which the
  // loop alone would accept. Adding a function to the interface means raising it.
  EXPECT_EQ(count, 11u) << symbols;
}

}  // namespace

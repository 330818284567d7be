// fpctl synth: writes a set of synthetic fingerprint impressions with their ground truth,
// or a contact sheet of generated fingers.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <functional>
#include <vector>

#include "sim/fingers/synth.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/parallel.h"
#include "tools/imageio/imageio.h"

namespace {

// Generates synthetic fingers and writes each impression as a PNG with a JSON file of its ground
// truth, or draws 16 fingers onto a single sheet. Run parses the options, then either hands over
// to the contact sheet or prepares the output folder and generates the set. Both ways go through
// RunParallel with one job per finger, and a job derives its finger from the seed and the finger
// number alone, so the order in which threads take the jobs does not change the images. Workers
// share the progress counter and one error text, which RunParallel guards with a lock.
const char* kName = "synth";

// The default branch covers the normal condition and would also give "normal" for a condition
// added to the enum later.
const char* SkinName(sim::SkinCondition skin) {
  switch (skin) {
    case sim::SkinCondition::Dry:
      return "dry";
    case sim::SkinCondition::Wet:
      return "wet";
    default:
      return "normal";
  }
}

// How the set was made, written into every ground truth file so that it can be made again.
struct SetOptions {
  // Run fills these members by position, as {seed, fingers, impressions, width, height, fakes}; a
  // change of their order has to be made there too.
  std::uint64_t seed = 1;
  long long fingers = 0, impressions = 0;
  int width = 0, height = 0;
  bool fakes = false;
};

// Builds the JSON by hand through a stream. The material, skin and pattern names go in unescaped,
// so they must not contain quotes or backslashes.
std::string TruthJson(const sim::Impression& imp, const SetOptions& set) {
  std::ostringstream j;
  // With fixed, this means two decimals for floating-point values, so 12.3456 is written as 12.35;
  // integers are not affected.
  j.precision(2);
  j << std::fixed;
  j << "{\n  \"seed\": " << set.seed << ",\n  \"fingers\": " << set.fingers
    << ",\n  \"impressions\": " << set.impressions << ",\n  \"size\": \"" << set.width << "x" << set.height
    << "\",\n  \"fakes\": " << (set.fakes ? "true" : "false") << ",\n  \"finger\": " << imp.finger
    << ",\n  \"impression\": " << imp.impression << ",\n  \"width\": " << imp.image.width
    << ",\n  \"height\": " << imp.image.height
    << ",\n  \"ppi\": 500,\n  \"synthetic\": true,\n  \"fake\": " << (imp.fake ? "true" : "false");
  // A cast carries "material" and a real impression carries "skin", never both, so a reader has to
  // look at "fake" before it asks for either key.
  if (imp.fake)
    j << ",\n  \"material\": \"" << sim::MaterialName(imp.material) << "\"";
  else
    j << ",\n  \"skin\": \"" << SkinName(imp.skin) << "\"";
  j << ",\n  \"pattern\": \"" << sim::PatternName(imp.pattern) << "\"";
  j << ",\n  \"rotation\": " << imp.rotation << ",\n  \"dx\": " << imp.dx << ",\n  \"dy\": " << imp.dy;
  // Writes one named array of [x, y] pairs. It begins with a comma, so it can only follow an
  // earlier member; an empty list gives [].
  auto points = [&](const char* name, const std::vector<sim::Point>& list) {
    j << ",\n  \"" << name << "\": [";
    for (std::size_t i = 0; i < list.size(); ++i) j << (i ? ", " : "") << "[" << list[i].x << ", " << list[i].y << "]";
    j << "]";
  };
  points("cores", imp.cores);
  points("deltas", imp.deltas);
  j << ",\n  \"minutiae\": [";
  for (std::size_t i = 0; i < imp.truth.size(); ++i) {
    const auto& m = imp.truth[i];
    j << (i ? "," : "") << "\n    {\"x\": " << m.x << ", \"y\": " << m.y << ", \"angle\": " << m.angle
      << ", \"kind\": " << m.kind << "}";
  }
  // With no minutiae the bracket closes on the same line as [], otherwise it goes on a line of its
  // own after the last entry.
  j << (imp.truth.empty() ? "]" : "\n  ]") << "\n}\n";
  return j.str();
}

// Copies the simulator's image into the type the PNG writer takes; the impression itself is left
// unchanged for TruthJson.
imageio::GreyImage ToGrey(const sim::Image& image) {
  imageio::GreyImage g;
  g.width = image.width;
  g.height = image.height;
  g.pixels = image.pixels;
  return g;
}

bool WriteText(const std::string& path, const std::string& text, std::string& error) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so a disk that fills up at the last moment shows in the stream
  // state tested next. A file that could not be opened ends in the same branch.
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// Runs job(k) for k in [0, count) on all cores; stops early once a job fails.
bool RunParallel(std::size_t count, const std::function<bool(std::size_t, std::string&)>& job, std::string& error) {
  // Guards error, which all workers share. The first failure to get the lock stores its message
  // and later ones leave it alone, so the caller has to pass in an empty string.
  std::mutex lock;
  return fpctl::ParallelFor(count, fpctl::DefaultThreads(count), [&](unsigned, std::size_t k) {
    std::string e;
    if (job(k, e)) return true;
    std::lock_guard<std::mutex> g(lock);
    if (error.empty()) error = e;
    return false;
  });
}

// 16 fingers, one impression each, as 200 x 250 thumbnails in a 4 x 4 grid.
int WriteContactSheet(const std::string& path, std::uint64_t seed) {
  constexpr int kCols = 4, kRows = 4, kThumbW = 200, kThumbH = 250, kGap = 4;
  imageio::GreyImage sheet;
  // One gap more than there are thumbnails leaves a border on both sides: 4 * 200 + 5 * 4 = 820
  // wide and 4 * 250 + 5 * 4 = 1020 high.
  sheet.width = kCols * kThumbW + (kCols + 1) * kGap;
  sheet.height = kRows * kThumbH + (kRows + 1) * kGap;
  // Filled with white, which remains visible as the gaps. The cast comes before the product so
  // that it is computed in size_t.
  sheet.pixels.assign(static_cast<std::size_t>(sheet.width) * sheet.height, 255);
  fpctl::Progress progress("contact sheet", kCols * kRows);
  std::string error;
  RunParallel(
      kCols * kRows,
      [&](std::size_t k, std::string&) {
        const int finger = static_cast<int>(k) + 1;
        sim::ImpressionOptions options;
        // Rendered at twice the thumbnail size, so that each thumbnail pixel can be the average of
        // a 2 x 2 block.
        options.width = 2 * kThumbW;
        options.height = 2 * kThumbH;
        const sim::Impression imp = sim::MakeImpression(sim::MakeMaster(seed, finger), 1, options);
        // Cells fill row by row: k = 6 is column 2, row 1, so ox = 4 + 2 * 204 = 412 and oy = 4 +
        // 1 * 254 = 258. No two jobs share a cell, which is why the pixels are written without a
        // lock.
        const int ox = kGap + static_cast<int>(k % kCols) * (kThumbW + kGap);
        const int oy = kGap + static_cast<int>(k / kCols) * (kThumbH + kGap);
        for (int y = 0; y < kThumbH; ++y)
          for (int x = 0; x < kThumbW; ++x) {
            const int sum = imp.image.at(2 * x, 2 * y) + imp.image.at(2 * x + 1, 2 * y) +
                            imp.image.at(2 * x, 2 * y + 1) + imp.image.at(2 * x + 1, 2 * y + 1);
            // 32 grey levels keep the sheet small enough for a README; the grain hides the steps.
            sheet.pixels[static_cast<std::size_t>(oy + y) * sheet.width + ox + x] =
                static_cast<std::uint8_t>(std::min(255, (sum + 16) / 32 * 8));
          }
        progress.advance();
        return true;
      },
      error);
  progress.finish();
  if (!imageio::WritePng(path, sheet, error)) return fpctl::Failure(kName, error);
  std::printf("wrote %s\n", path.c_str());
  return 0;
}

int Run(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), {"fingers", "impressions", "size", "seed", "out", "contact-sheet"},
                   {"fakes", "force"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (!args.positional().empty()) return fpctl::UsageError(kName, "unexpected argument '" + args.positional()[0] + "'");
  // Out-of-range numbers in these options are caught together by the args.ok() test further down,
  // before any of the values is used.
  const long long fingers = args.getInt("fingers", 10, 1, 100000);
  const long long impressions = args.getInt("impressions", 8, 1, 1000);
  const long long seedValue = args.getInt("seed", 1, 0, 9223372036854775807ll);
  int width = 400, height = 500;
  if (args.has("size") && !args.getSize("size", width, height))
    return fpctl::UsageError(kName, args.error().empty() ? "bad --size (use WxH, e.g. 300x400)" : args.error());
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (width < 16 || height < 16 || width > 4096 || height > 4096)
    return fpctl::UsageError(kName, "--size must be between 16x16 and 4096x4096");
  const auto seed = static_cast<std::uint64_t>(seedValue);

  // This branch returns before --out is required. The sheet uses only the seed; the finger count,
  // impression count, size and --fakes have no effect on it.
  if (auto sheet = args.get("contact-sheet")) {
    std::string error;
    if (!fpctl::CheckOutputPath(*sheet, error)) return fpctl::UsageError(kName, "--contact-sheet: " + error);
    return WriteContactSheet(*sheet, seed);
  }

  const auto out = args.get("out");
  if (!out || out->empty()) return fpctl::UsageError(kName, "--out DIR is required");
  const bool fakes = args.has("fakes");
  std::error_code ec;
  // A folder that holds files already would get different fingers under the same names:
  // a data set spoiled without a word. Only --force writes into it.
  if (std::filesystem::is_directory(*out, ec) && !std::filesystem::is_empty(*out, ec) && !args.has("force"))
    return fpctl::UsageError(
        kName, fpctl::Printable(*out) + " is not empty; choose an empty folder, or give --force to write into it");
  std::filesystem::create_directories(*out, ec);
  // An existing directory is not an error for create_directories, so ec is set only when the
  // folder could not be made.
  if (ec) return fpctl::Failure(kName, "cannot create directory " + *out + ": " + ec.message());
  if (fakes) {
    std::filesystem::create_directories(std::filesystem::path(*out) / "fake", ec);
    if (ec) return fpctl::Failure(kName, "cannot create directory " + *out + "/fake: " + ec.message());
  }
  {
    // A folder that already exists passes the step above even when it is read-only. Creating a
    // small file finds that out before any finger is generated.
    const auto probe = std::filesystem::path(*out) / ".fpctl-write-test";
    std::ofstream f(probe);
    if (!f) return fpctl::Failure(kName, "cannot write to directory " + *out);
    // Closed before the removal because Windows does not normally delete a file that is still
    // open.
    f.close();
    std::filesystem::remove(probe, ec);
  }

  sim::ImpressionOptions options;
  options.width = width;
  options.height = height;
  const SetOptions set{seed, fingers, impressions, width, height, fakes};
  // Must match the number of progress.advance() calls: 10 fingers with 8 impressions and --fakes
  // make 10 * 16 = 160 steps.
  const std::size_t perFinger = static_cast<std::size_t>(impressions) * (fakes ? 2 : 1);
  fpctl::Progress progress("synth", static_cast<std::size_t>(fingers) * perFinger);
  std::string error;
  const bool ok = RunParallel(
      static_cast<std::size_t>(fingers),
      [&](std::size_t k, std::string& e) {
        const int finger = static_cast<int>(k) + 1;
        // Made once per finger and used for all its impressions and casts, which is what makes
        // them belong to the same finger.
        const sim::MasterFinger master = sim::MakeMaster(seed, finger);
        for (int i = 1; i <= impressions; ++i) {
          const std::string stem = std::to_string(finger) + "_" + std::to_string(i);
          for (int pass = 0; pass < (fakes ? 2 : 1); ++pass) {
            const bool fake = pass == 1;
            // Materials rotate with the impression number: impressions 1 to 4 take values 0 to 3,
            // and impression 5 starts again at 0. The modulus has to follow the number of
            // materials in the enum.
            const auto material = static_cast<sim::SpoofMaterial>((i - 1) % 4);
            const sim::Impression imp =
                fake ? sim::MakeFake(master, i, material, options) : sim::MakeImpression(master, i, options);
            // A cast has the same file stem as the real impression with the same number, so
            // fake/3_2.png pairs with 3_2.png; only the folder tells them apart.
            const auto dir = fake ? std::filesystem::path(*out) / "fake" : std::filesystem::path(*out);
            if (!imageio::WritePng((dir / (stem + ".png")).string(), ToGrey(imp.image), e)) return false;
            if (!WriteText((dir / (stem + ".json")).string(), TruthJson(imp, set), e)) return false;
            progress.advance();
          }
        }
        return true;
      },
      error);
  progress.finish();
  // Files written before the failure stay in the folder, so a new run into it needs --force.
  if (!ok) return fpctl::Failure(kName, error);
  std::printf("wrote %lld fingers x %lld impressions (%dx%d, 500 ppi) to %s%s\n", fingers, impressions, width, height,
              out->c_str(), fakes ? " with casts in fake/" : "");
  return 0;
}

const fpctl::Registration reg{
    {kName, "generate synthetic fingerprint impressions with ground truth",
     "usage: fpctl synth --out DIR [--fingers N] [--impressions K] [--size WxH] [--seed S] [--fakes]\n"
     "                   [--force]\n"
     "       fpctl synth --contact-sheet FILE [--seed S]\n"
     "\n"
     "Writes DIR/F_I.png (finger F from 1, impression I from 1; 8-bit grey, 500 ppi) and\n"
     "DIR/F_I.json with the ground truth: pattern class, cores, deltas and minutiae\n"
     "(x, y in pixels; angle in degrees counter-clockwise with y up; kind 0 ending,\n"
     "1 bifurcation), and the --seed value and options the set was made with. The same\n"
     "--seed value always gives the same images. A folder that is not empty is refused without --force.\n"
     "\n"
     "  --fingers N       number of fingers (default 10)\n"
     "  --impressions K   impressions per finger (default 8)\n"
     "  --size WxH        image size (default 400x500; 300x400 for family A sensors)\n"
     "  --seed S          set of fingers (default 1)\n"
     "  --force           write into a folder that holds files already\n"
     "  --fakes           also write casts of each impression in spoof materials\n"
     "                    (gelatine, silicone, latex, glue in turn) to DIR/fake/\n"
     "  --contact-sheet FILE  write a 4x4 sheet of generated fingers as PNG instead",
     &Run}};

}  // namespace

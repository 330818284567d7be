// fpctl liveness: the driver's fake-finger check on image files.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "driver/liveness/liveness_evaluator.h"
#include "driver/liveness/liveness_model.h"
#include "tools/fpctl/cli.h"
#include "tools/imageio/imageio.h"

namespace {

// Runs the driver's fake-finger network on image files and prints a score and a verdict for each
// one it can read. Run loads a model, either from a file or the built-in one, and moves it into a
// single evaluator that serves all the images. An unreadable image is reported and counted, and
// the loop goes on with the next. The count decides the exit code; a fake verdict does not change
// it.
const char* kName = "liveness";

// The thresholds and the default level are written out here, while the code takes them from
// LivenessEvaluator, so a change there has to be repeated in this text.
const char* kUsage =
    "usage: fpctl liveness IMAGE... [--level N] [--model FILE] [--json]\n"
    "\n"
    "Judges each image with the driver's fake-finger network, exactly as the driver judges a\n"
    "family A frame: the top-left corner (width and height rounded down to multiples of 8, at\n"
    "most 128 x 160 pixels) goes through the network; the mean of its final plane m gives the\n"
    "score 50 x (m + 1), from 0 to 100, and the finger is live when the score reaches the\n"
    "threshold of the level. Any image (PNG, TIFF, BMP, PGM; colour is turned grey) of any\n"
    "size; at 300 x 433 it is the frame the driver checks.\n"
    "\n"
    "  --level N     security level 0..5 (thresholds 0, 38, 48, 50, 54, 58; default 2, the\n"
    "                driver's); levels outside are clamped\n"
    "  --model FILE  a model file in the plain layer layout (as liveness-train writes it)\n"
    "                instead of the model built into the driver\n"
    "  --json        one JSON object per image: image, width, height, score, score10, live,\n"
    "                level, threshold\n"
    "\n"
    "Exits 1 when an image or the model cannot be read; fakes are a verdict, not a failure.\n";

// True means that the file could be opened. Whether the bytes make a model is left to
// ParseLivenessModel.
bool ReadBytes(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Run(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), {"level", "model"}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  // Values from -1000 to 1000 are accepted and clamped later; others are an argument error, which
  // is why ok() is asked a second time below.
  const int level = static_cast<int>(args.getInt("level", driver::LivenessEvaluator::kDriverLevel, -1000, 1000));
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (args.positional().empty()) return fpctl::UsageError(kName, "expects at least one IMAGE (see --help)");

  driver::LivenessModel model;
  if (auto file = args.get("model")) {
    std::vector<std::uint8_t> bytes;
    if (!ReadBytes(*file, bytes)) return fpctl::Failure(kName, *file + ": cannot be read");
    // The type is looked at after a successful parse, since a failed one may leave the model
    // unset.
    if (!driver::ParseLivenessModel(bytes.data(), bytes.size(), model) || model.type != 7)
      return fpctl::Failure(kName, *file + ": not a network model in the layer layout (type 7)");
  } else if (!driver::LoadLivenessModel(driver::BuiltInModelText(), model)) {
    return fpctl::Failure(kName, "the model built into the driver does not load");
  }
  const driver::LivenessEvaluator evaluator(std::move(model));
  // Clamped here for the table lookup, while the level is passed on and printed as given: --level
  // 9 prints level 9 with the threshold of level 5.
  const float threshold = driver::LivenessEvaluator::kThresholds[std::size_t(std::clamp(level, 0, 5))];

  int failures = 0;
  for (const std::string& path : args.positional()) {
    imageio::GreyImage image;
    std::string error;
    if (!imageio::ReadImage(path, image, error)) {
      std::fprintf(stderr, "fpctl liveness: %s\n", error.c_str());
      ++failures;
      continue;
    }
    std::int32_t score10 = 0;
    // The verdict and the score in tenths come from this call; the next call gives the unrounded
    // score, which the JSON prints beside it.
    const int live = evaluator.GetLFDResult(image.pixels.data(), image.width, image.height, level, &score10);
    const float score = evaluator.Score(image.pixels.data(), image.width, image.height);
    if (args.has("json")) {
      // One object per line and no enclosing array, so the output can be read line by line as
      // images are done.
      std::printf(
          "{\"image\": \"%s\", \"width\": %d, \"height\": %d, \"score\": %.2f, \"score10\": %d, \"live\": %s, "
          "\"level\": %d, \"threshold\": %.1f}\n",
          fpctl::JsonEscape(path).c_str(), image.width, image.height, double(score), score10, live ? "true" : "false",
          level, double(threshold));
    } else {
      // The text form uses the score in tenths: 473 is printed as 47.3.
      std::printf("%s: score %5.1f  %s (level %d, threshold %.0f)\n", path.c_str(), double(score10) / 10.0,
                  live ? "live" : "FAKE", level, double(threshold));
    }
  }
  return failures ? 1 : 0;
}

const fpctl::Registration reg{{kName, "the driver's fake-finger check on images: score and verdict", kUsage, &Run}};

}  // namespace

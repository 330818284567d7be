// fpctl match: one comparison of two fingerprints, scored the way verification scores it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/fpctl/batch_commands.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/record_features.h"
#include "tools/fpctl/support_batch.h"
#include "tools/fpctl/support_features.h"

namespace {

// Compares two fingerprints and explains the result. Run has Load turn each argument into a Side,
// a list of feature sets, whatever kind of file it came from. It then compares all probe entries
// with all gallery entries, keeps the best comparison, and lists the minutiae paired in it with
// their coordinates. Text and JSON are made from that same comparison, and the exit code follows
// the match decision in both forms.
const char* kName = "match";

// The threshold of 325 and the default of 500 ppi are also set in code, so this text has to change
// with them.
const char* kUsage =
    "usage: fpctl match PROBE GALLERY [--ppi N] [--no-crop] [--json[=FILE]]\n"
    "\n"
    "Compares two fingerprints the way the engine verifies: the probe against the gallery and\n"
    "against the gallery turned by 180 degrees, the better score against the fixed threshold\n"
    "of 325 (scores run from 0 to 9999). Each argument is an image (PNG, TIFF, BMP, JPEG or\n"
    "PGM, extracted as 'fpctl extract' does), a template file (a compact template as written by\n"
    "'fpctl extract --template', or an enrollment template, whose entries are all tried) or a\n"
    "finger minutiae record (international 2005 or American 2004 layout, as 'fpctl extract\n"
    "--iso/--ansi' writes; every finger view is tried, scaled from the record's resolution). A\n"
    "gallery image is encoded as a compact template and decoded again, as storage would hand\n"
    "it back.\n"
    "\n"
    "Exit code 0 on a match, 1 otherwise. Prints the score, the decision and the alignment: rotation (degrees, "
    "clockwise on the\n"
    "image), translation (pixels of the 550 ppi image) and the paired minutiae.\n"
    "\n"
    "  --ppi N    resolution of image arguments (default 500; 550 uses them as they are)\n"
    "  --no-crop  keep images whole (by default a frame that is mostly even background is\n"
    "             cut to the finger area with a margin)\n"
    "  --json[=FILE]  one JSON object instead of the text (or into FILE): score, match,\n"
    "             threshold, turned, entry, rotation,\n"
    "             translation, overlap, anchors, pairs ([probe index, gallery index, probe x,\n"
    "             probe y, gallery x, gallery y] each)\n";

// Gives templates, records and images one common form, so that the comparison loop need not know
// the kind of file.
struct Side {
  std::vector<fpctl::FeaturePair> entries;  // one per template entry; one for an image
  std::string description;
};

// Loads one argument; galleries from images go through the compact template. A template
// file is read with the same care as an image (a regular file, of bounded length).
bool Load(const std::string& path, int ppi, bool keepWhole, bool gallery, Side& side, std::string& error) {
  std::vector<std::uint8_t> bytes;
  // The file is read once, and the same bytes are then tested for each kind.
  if (!imageio::ReadFileBytes(path, bytes, error)) return false;
  // Templates and records are recognized by content before the image decoder is tried. The decoder
  // comes last, so its failure means that none of the three kinds fits, as its message says.
  if (fpctl::LooksLikeTemplate(bytes)) {
    if (!fpctl::DecodeTemplate(bytes, side.entries, error)) {
      error = path + ": " + error;
      return false;
    }
    side.description =
        "template, " + std::to_string(side.entries.size()) + " entr" + (side.entries.size() == 1 ? "y" : "ies");
    return true;
  }
  if (fpctl::LooksLikeMinutiaeRecord(bytes)) {
    if (!fpctl::FeaturesFromRecord(bytes, side.entries, error)) {
      error = path + ": " + error;
      return false;
    }
    // The number of minutiae is that of the first view, even when there are more. Calling front()
    // relies on a successful FeaturesFromRecord leaving at least one entry.
    side.description = "minutiae record, " + std::to_string(side.entries.size()) + " view" +
                       (side.entries.size() == 1 ? "" : "s") + ", " + std::to_string(side.entries.front().set().count) +
                       " minutiae";
    return true;
  }
  imageio::GreyImage image;
  if (!imageio::DecodeImage(bytes.data(), bytes.size(), image, error)) {
    error = path + ": neither a template, a minutiae record nor a readable image (" + error + ")";
    return false;
  }
  fpctl::SampleFeatures sample;
  // The image is prepared first, cut to the finger unless it is to be kept whole, and the features
  // are then extracted from the result.
  fpctl::FeaturesFromImage(fpctl::TakeImage(image, ppi, keepWhole), ppi, sample);
  if (sample.status != fpctl::SampleStatus::kOk) {
    error = path + ": " + fpctl::SampleWords(sample);
    return false;
  }
  // A gallery image makes the round trip through the compact template so that it has the same loss
  // as a stored finger. The probe keeps its features as extracted, as a fresh sample would in
  // verification.
  if (gallery) {
    fpctl::FeaturePair stored;
    if (!fpctl::StoredFeatures(sample, stored)) {
      error = path + ": the features do not survive the compact template";
      return false;
    }
    side.entries.push_back(std::move(stored));
  } else {
    side.entries.push_back(std::move(sample.features));
  }
  char text[96];
  // The count is read from the stored entry because the probe's features have been moved out of
  // sample by now.
  std::snprintf(text, sizeof text, "image, %d minutiae, %.1f ms", side.entries.back().set().count,
                sample.extractMilliseconds);
  side.description = text;
  return true;
}

int Run(std::vector<std::string> argv) {
  // Looked for before parsing, because this command's own option list does not include "matrix".
  if (fpctl::HasOption(argv, "matrix")) return fpctl::RunMatchMatrix(std::move(argv));
  fpctl::Args args(std::move(argv), {"ppi"}, {fpctl::kNoCropFlag}, {"json"});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const int ppi = static_cast<int>(args.getInt("ppi", 500, 100, 2000));
  // Asked again because getInt reports a bad or out-of-range number through args.
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (args.positional().size() != 2) return fpctl::UsageError(kName, "expects PROBE and GALLERY");
  const std::string probePath = args.positional()[0], galleryPath = args.positional()[1];

  Side probe, gallery;
  std::string error;
  const auto target = fpctl::JsonTarget(args);
  if (target && !fpctl::CheckOutputPath(*target, error)) return fpctl::UsageError(kName, "--json: " + error);
  const bool keepWhole = args.has(fpctl::kNoCropFlag);
  // The probe is loaded first, and when it fails the gallery is not read, so the message is about
  // one file.
  if (!Load(probePath, ppi, keepWhole, false, probe, error) || !Load(galleryPath, ppi, keepWhole, true, gallery, error))
    return fpctl::Fail(kName, fpctl::kExitBadInput, fpctl::Printable(error));

  fpctl::Comparer comparer;
  if (!comparer.ok()) return fpctl::Failure(kName, "out of memory");
  // Every probe entry against every gallery entry; the best comparison is reported.
  fpctl::Comparison best;
  std::size_t bestProbe = 0, bestGallery = 0;
  // Makes the first comparison count whatever its score, so that best is filled even if all scores
  // are 0. After that a strictly higher score is needed, so the earliest of equals stays: gallery
  // scores 120, 410, 410 give entry 1.
  bool first = true;
  for (std::size_t p = 0; p < probe.entries.size(); ++p)
    for (std::size_t g = 0; g < gallery.entries.size(); ++g) {
      fpctl::Comparison c = comparer.Compare(probe.entries[p].set(), gallery.entries[g].set());
      if (first || c.score > best.score) {
        best = c;
        bestProbe = p;
        bestGallery = g;
        first = false;
      }
    }
  // Reaching the threshold is enough: a score equal to it is a match.
  const bool match = best.score >= fpctl::kVerificationThreshold;
  const engine::FeatureSet& ps = probe.entries[bestProbe].set();
  const engine::FeatureSet& gs = gallery.entries[bestGallery].set();
  // Gallery coordinates of the pairs as they were matched (turned when the turn won).
  fpctl::FeaturePair turned;
  // The pairing indexes the gallery as it was compared. When the turned gallery won, its
  // coordinates have to be worked out again here, or the listed points would not fit the reported
  // rotation and translation. The turned set is kept outside the if because the pointer is used
  // after it.
  const engine::FeatureSet* gallerySet = &gs;
  if (best.turned && turned.ok()) {
    engine::RotateFeatureSet180(turned.set(), gs);
    gallerySet = &turned.set();
  }
  // p and g are the minutia indexes in the probe and gallery sets; the other four are the
  // coordinates found there.
  struct Pair {
    int p, g, px, py, gx, gy;
  };
  std::vector<Pair> pairs;
  // The pairing is read no further than the number of minutiae the matcher handles, even when the
  // probe has more.
  const int probeUsed = std::min<int>(ps.count, engine::kMatchMaxMinutiae);
  // Without pairs the loop does not run, so the pairing array is not read at all.
  for (int k = 0; k < probeUsed && best.result.pairCount > 0; ++k) {
    const int g = best.result.pairing[k];
    // A negative entry marks a probe minutia without a partner. A pairing of 4, -1, 0 gives the
    // pairs (0, 4) and (2, 0).
    if (g < 0) continue;
    pairs.push_back({k, g, ps.x[k], ps.y[k], gallerySet->x[g], gallerySet->y[g]});
  }

  if (target) {
    std::ostringstream j;
    // Written by hand, which works without escaping because the values are numbers and booleans.
    // File names are left out; a string added here would need JsonEscape.
    j << "{\"score\": " << best.score << ", \"match\": " << (match ? "true" : "false")
      << ", \"threshold\": " << fpctl::kVerificationThreshold << ", \"turned\": " << (best.turned ? "true" : "false")
      << ", \"entry\": [" << bestProbe << ", " << bestGallery << "], \"rotation\": " << best.result.rotation
      << ", \"translation\": [" << best.result.translationX << ", " << best.result.translationY
      << "], \"overlap\": " << best.result.overlap << ", \"anchors\": [" << best.result.anchors[0] << ", "
      << best.result.anchors[1] << "], \"pairs\": [";
    for (std::size_t i = 0; i < pairs.size(); ++i)
      j << (i ? ", " : "") << "[" << pairs[i].p << ", " << pairs[i].g << ", " << pairs[i].px << ", " << pairs[i].py
        << ", " << pairs[i].gx << ", " << pairs[i].gy << "]";
    j << "]}";
    if (!fpctl::WriteJson(*target, j.str(), error)) return fpctl::Failure(kName, error);
    // The exit code is the same as for text, so scripts can use it with either form. With the JSON
    // in a file, the text below is printed too.
    if (fpctl::JsonToStdout(target)) return match ? fpctl::kExitOk : fpctl::kExitNoMatch;
  }
  std::printf("probe:   %s (%s)\n", fpctl::Printable(probePath).c_str(), probe.description.c_str());
  std::printf("gallery: %s (%s)\n", fpctl::Printable(galleryPath).c_str(), gallery.description.c_str());
  // Shown when a side has a choice of entries; the numbers count from 0.
  if (probe.entries.size() > 1 || gallery.entries.size() > 1)
    std::printf("best entries: probe %zu, gallery %zu\n", bestProbe, bestGallery);
  std::printf("score %d: %s at threshold %d%s\n", best.score, match ? "MATCH" : "no match",
              fpctl::kVerificationThreshold, best.turned ? " (gallery turned by 180 degrees)" : "");
  // Without pairs there is no alignment to describe, so the report ends here. The exit code still
  // comes from the score.
  if (best.result.pairCount == 0) {
    std::printf("no alignment found\n");
    return match ? fpctl::kExitOk : fpctl::kExitNoMatch;
  }
  std::printf("alignment: rotation %d degrees, translation (%d, %d), overlap %d, anchors %d and %d\n",
              best.result.rotation, best.result.translationX, best.result.translationY, best.result.overlap,
              best.result.anchors[0], best.result.anchors[1]);
  std::printf("%zu pairs (probe #: x, y -> gallery #: x, y):\n", pairs.size());
  // The numbers after # are positions in the two feature sets, counted from 0, and the gallery
  // points are the turned ones when the turn won.
  for (const auto& p : pairs) std::printf("  %3d: %4d, %4d -> %3d: %4d, %4d\n", p.p, p.px, p.py, p.g, p.gx, p.gy);
  return match ? fpctl::kExitOk : fpctl::kExitNoMatch;
}

const fpctl::Registration reg{
    {kName, "compare two fingerprints (images or templates) as verification does, or a folder's all pairs",
     std::string(kUsage) + fpctl::kMatchMatrixUsage, &Run}};

}  // namespace

// fpctl eval: the verification test of a folder of fingerprint images named F_I.ext
// (finger F, impression I): every image goes the way a sample goes through the engine,
// galleries come back from their compact templates, comparisons are scored as verification
// scores them; genuine and impostor scores give the error rates and the DET curve.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/evaluation/det_curve.h"
#include "tools/evaluation/error_rates.h"
#include "tools/fpctl/cli.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/json.h"
#include "tools/fpctl/parallel.h"
#include "tools/fpctl/support_features.h"
#include "tools/imageio/imageio.h"

namespace {

namespace fs = std::filesystem;
using evaluation::ErrorRates;

const char* kName = "eval";

// The resolution, the 12 minutiae and the threshold 325 stand here as plain text, while Run
// compares against fpctl::kVerificationThreshold and takes the ppi default from its getInt call. A
// change to one of those values has to be repeated in this text by hand.
const char* kUsage =
    "usage: fpctl eval DIR [--json FILE] [--det FILE.png] [--scores FILE.csv] [-j N] [--ppi N] [--no-crop]\n"
    "\n"
    "Runs the verification test on the images of DIR named F_I.ext (finger F, impression I;\n"
    "PNG, TIFF, BMP, JPEG or PGM). Each image goes the way a sample goes through the engine:\n"
    "resampled to 550 ppi, contrast test, extraction with the 1024-byte template budget. A\n"
    "gallery is encoded as a compact template and decoded again, as storage hands it back. A\n"
    "comparison scores what verification computes: the better of the probe against the gallery\n"
    "and against the gallery turned by 180 degrees.\n"
    "  genuine:  every pair of impressions of one finger (gallery I, probe J, I < J)\n"
    "  impostor: the first impression of each finger against the first of every later finger\n"
    "An image that fails (unreadable, low contrast, fewer than 12 minutiae) counts as a failure\n"
    "to enrol and its comparisons score 0.\n"
    "\n"
    "Prints EER, FMR100, FMR1000 and ZeroFMR (the lowest FNMR at FMR <= 1 %, <= 0.1 % and 0),\n"
    "the rates at the fixed threshold 325, the median extraction time and the median time of\n"
    "one matcher call.\n"
    "\n"
    "  --json FILE     write one JSON object (rates as fractions 0..1; FILE - for standard\n"
    "                  output, instead of the text): images, failures,\n"
    "                  genuine, impostor, eer, fmr100, fmr1000, zero_fmr, fmr_at_threshold,\n"
    "                  fnmr_at_threshold, extract_ms_median, match_us_median\n"
    "  --det FILE.png  draw the DET curve (FNMR over FMR, logarithmic axes; the circle marks\n"
    "                  the threshold 325)\n"
    "  --scores FILE   write one line per comparison: kind,probe,gallery,score\n"
    "  -j N            worker threads (default: all cores)\n"
    "  --ppi N         resolution of the images (default 500; 550 uses them as they are)\n"
    "  --no-crop       keep every image whole (by default a frame that is mostly even\n"
    "                  background is cut to the finger area with a margin)\n";

// One image file and all that became of it. FindSamples fills the numbers, path and name; the
// extraction step of Run fills the rest. The status starts as kUnreadable, so a sample counts as a
// failure until extraction has reported kOk, and probe and gallery hold usable features only with
// that status.
struct Sample {
  int finger = 0, impression = 0;
  std::string path, name;
  fpctl::SampleStatus status = fpctl::SampleStatus::kUnreadable;
  std::string detail;
  double extractMs = 0;
  fpctl::FeaturePair probe;    // the features as extraction leaves them
  fpctl::FeaturePair gallery;  // the same after the compact template
};

// One planned comparison. The samples are named by index, so the sample vector must not be sorted,
// shortened or added to once the plan exists. PlanComparisons leaves the score at 0, and it stays
// 0 when either image failed.
struct Comparison {
  bool genuine;
  std::size_t probe, gallery;  // indices into the samples
  int score = 0;
};

// A whole number of a file name that fits an int; false for one that does not.
bool SmallNumber(const std::string& digits, int& out) {
  // Overflow is reported through ec, so 99999999999 is refused instead of wrapping round. The
  // check on end demands that the whole text was used. Leading zeros are accepted: "007" gives 7,
  // so 007_1.png and 7_1.png belong to the same finger.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// Collects the matching files of the folder itself, without going into subfolders, and sorts them.
// Files with other names are passed over in silence, so notes or score files may lie beside the
// images. False comes with a message in error; a folder without one usable name is such a case.
bool FindSamples(const std::string& dir, std::vector<Sample>& samples, std::string& error) {
  // Groups 1 and 2 are the finger and the impression. The match ignores case, so 12_3.PNG is taken
  // as well. The object is static because building a regex is costly compared with using it.
  static const std::regex name(R"(^(\d+)_(\d+)\.(tif|tiff|png|bmp|pgm|jpg|jpeg)$)", std::regex::icase);
  std::error_code ec;
  // The error_code form reports a missing or unreadable folder through ec instead of throwing.
  fs::directory_iterator it(dir, ec);
  if (ec) {
    error = fpctl::Printable(dir) + ": " + ec.message();
    return false;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      error = fpctl::Printable(dir) + ": " + ec.message();
      return false;
    }
    const std::string file = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(file, m, name)) continue;
    // A link that leads nowhere (or round in a circle) is no image: skipped with a note.
    std::error_code typeError;
    // A folder that happens to be called 1_1.png is not a regular file either; it raises no error
    // and is dropped without a note.
    if (!it->is_regular_file(typeError)) {
      if (typeError)
        std::fprintf(stderr, "fpctl eval: skipped %s: %s\n", fpctl::Printable(file).c_str(),
                     typeError.message().c_str());
      continue;
    }
    Sample s;
    // The pattern allows any count of digits, so the range is checked here. Such a file is left
    // out of the test altogether and does not count as a failure to enrol.
    if (!SmallNumber(m[1].str(), s.finger) || !SmallNumber(m[2].str(), s.impression)) {
      std::fprintf(stderr, "fpctl eval: skipped %s: its numbers are too large\n", fpctl::Printable(file).c_str());
      continue;
    }
    s.path = it->path().string();
    s.name = file;
    samples.push_back(std::move(s));
  }
  if (samples.empty()) {
    error = fpctl::Printable(dir) + ": no images named F_I.ext (finger_impression)";
    return false;
  }
  // A directory is listed in no particular order. Sorting makes runs repeatable and puts the
  // lowest impression of each finger first, which PlanComparisons relies on. The numbers are
  // compared as integers, so impression 2 comes before 10. Two files with equal numbers, such as
  // 1_1.png and 1_1.bmp, both stay as separate samples.
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
    return a.finger != b.finger ? a.finger < b.finger : a.impression < b.impression;
  });
  return true;
}

// Lists the genuine pairs first, then the impostor pairs. A finger with n impressions gives
// n(n-1)/2 genuine pairs and k fingers give k(k-1)/2 impostor pairs: 10 fingers with 8 impressions
// each make 10 * 28 = 280 genuine and 45 impostor comparisons. A single finger gives no impostor
// pairs, and one impression per finger gives no genuine ones.
std::vector<Comparison> PlanComparisons(const std::vector<Sample>& samples) {
  std::vector<Comparison> plan;
  std::map<int, std::vector<std::size_t>> byFinger;
  // Indices are added in rising order, so each list keeps the impression order of the sorted
  // samples.
  for (std::size_t i = 0; i < samples.size(); ++i) byFinger[samples[i].finger].push_back(i);
  // Position a is the earlier impression and becomes the gallery, b the later one and the probe.
  // The braces follow the field order of Comparison: genuine, probe, gallery.
  for (const auto& [finger, list] : byFinger)
    for (std::size_t a = 0; a < list.size(); ++a)
      for (std::size_t b = a + 1; b < list.size(); ++b) plan.push_back({true, list[b], list[a]});
  std::vector<std::size_t> firsts;
  // No list is empty, since a finger enters the map only together with its first sample; front()
  // is therefore valid. It is the lowest impression present, which need not be number 1, and it is
  // used even if its extraction failed.
  for (const auto& [finger, list] : byFinger) firsts.push_back(list.front());
  for (std::size_t a = 0; a < firsts.size(); ++a)
    for (std::size_t b = a + 1; b < firsts.size(); ++b) plan.push_back({false, firsts[b], firsts[a]});
  return plan;
}

// Runs work(worker, i) for i in 0..count-1 on `threads` threads with a progress bar.
template <typename Work>
void Parallel(std::size_t count, int threads, fpctl::Progress& progress, Work work) {
  // The lambda holds references to work and progress, so ParallelFor must not return before the
  // last job has ended. The advance() call comes from the worker threads and has to bear being
  // called by several at once.
  fpctl::ParallelFor(count, static_cast<unsigned>(threads), [&](unsigned id, std::size_t i) {
    work(static_cast<int>(id), i);
    progress.advance();
    return true;
  });
  progress.finish();
}

// Takes its list by value because it sorts it. An even count gives the mean of the two middle
// values: 1, 2, 4, 9 gives (2 + 4) / 2 = 3. An empty list gives 0, which is what the report shows
// when no image could be extracted.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rate is a fraction: 0.0123 becomes "1.23 %".
std::string Percent(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", 100 * rate);
  return text;
}

int Run(std::vector<std::string> argv) {
  // The first list names the options that take a value, the second the plain flags. A new option
  // has to be entered here as well as in kUsage.
  fpctl::Args args(std::move(argv), {"json", "det", "scores", "j", "ppi"}, {fpctl::kNoCropFlag});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const int threads = static_cast<int>(args.getInt("j", fpctl::DefaultThreads(1 << 20), 1, 256));
  const int ppi = static_cast<int>(args.getInt("ppi", 500, 100, 2000));
  // Asked a second time because the getInt calls above can add an error of their own, such as -j
  // 0, which lies outside 1..256.
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (args.positional().size() != 1) return fpctl::UsageError(kName, "expects exactly one DIR");
  const bool keepWhole = args.has(fpctl::kNoCropFlag);

  std::string error;
  // The output files are checked before a long run, not after it.
  for (const char* option : {"json", "det", "scores"})
    if (auto path = args.get(option); path && !fpctl::CheckOutputPath(*path, error))
      return fpctl::Fail(kName, fpctl::kExitBadInput, "--" + std::string(option) + ": " + error);
  const auto jsonTarget = args.get("json");
  // With the JSON object on standard output the text report is left out, so that the output stays
  // one parseable object.
  const bool jsonOnly = fpctl::JsonToStdout(jsonTarget);
  std::vector<Sample> samples;
  if (!FindSamples(args.positional()[0], samples, error)) return fpctl::Fail(kName, fpctl::kExitBadInput, error);

  {
    fpctl::Progress progress("extracting", samples.size());
    Parallel(samples.size(), threads, progress, [&](int, std::size_t i) {
      // Each job writes only its own element and the vector keeps its size during the run, so the
      // samples need no lock.
      Sample& s = samples[i];
      fpctl::SampleFeatures features;
      fpctl::FeaturesFromImageFile(s.path, ppi, features, keepWhole);
      s.status = features.status;
      s.detail = features.detail;
      s.extractMs = features.extractMilliseconds;
      // A failed image keeps its status and detail for the report, and its feature pairs stay
      // empty.
      if (s.status != fpctl::SampleStatus::kOk) return;
      // The gallery side is rebuilt from the compact template, so the scores include whatever that
      // format loses. An image whose template cannot be used is turned into a failure here,
      // although its extraction succeeded.
      if (!fpctl::StoredFeatures(features, s.gallery)) {
        s.status = fpctl::SampleStatus::kTooFewMinutiae;
        s.detail = "no usable compact template";
        return;
      }
      // The move has to come last: StoredFeatures above still reads features.
      s.probe = std::move(features.features);
    });
  }

  std::vector<Comparison> plan = PlanComparisons(samples);
  // One list per worker, filled after the matching, so no thread shares a list while it runs.
  std::vector<std::vector<double>> callTimes(static_cast<std::size_t>(threads));
  {
    std::vector<std::unique_ptr<fpctl::Comparer>> comparers;
    for (int t = 0; t < threads; ++t) {
      // Each worker gets a Comparer of its own, picked by its id, so no two threads use the same
      // one. They are created before the run, where a failure can still end the command with a
      // message.
      comparers.push_back(std::make_unique<fpctl::Comparer>());
      if (!comparers.back()->ok()) return fpctl::Failure(kName, "out of memory");
    }
    fpctl::Progress progress("matching", plan.size());
    Parallel(plan.size(), threads, progress, [&](int id, std::size_t i) {
      Comparison& c = plan[i];
      const Sample& p = samples[c.probe];
      const Sample& g = samples[c.gallery];
      // Returning early leaves the score at 0. The pair stays in the plan and enters the rates, so
      // a failed image raises the false non-matches instead of dropping out of the test.
      if (p.status != fpctl::SampleStatus::kOk || g.status != fpctl::SampleStatus::kOk) return;
      c.score = comparers[static_cast<std::size_t>(id)]->Compare(p.probe.set(), g.gallery.set()).score;
    });
    for (int t = 0; t < threads; ++t)
      callTimes[static_cast<std::size_t>(t)] = comparers[static_cast<std::size_t>(t)]->callMicroseconds();
  }

  std::vector<int> genuine, impostor;
  // The conditional yields a reference to one of the two vectors, so each score lands in the list
  // of its kind.
  for (const auto& c : plan) (c.genuine ? genuine : impostor).push_back(c.score);
  std::vector<double> extractMs, matchUs;
  int failures = 0;
  // Only images that passed add to the extraction median; the time spent on a failed one is left
  // out.
  for (const auto& s : samples) {
    if (s.status == fpctl::SampleStatus::kOk)
      extractMs.push_back(s.extractMs);
    else
      ++failures;
  }
  for (const auto& list : callTimes) matchUs.insert(matchUs.end(), list.begin(), list.end());
  const ErrorRates rates = evaluation::ComputeErrorRates(genuine, impostor, fpctl::kVerificationThreshold);
  const double extractMedian = Median(extractMs), matchMedian = Median(matchUs);

  if (!jsonOnly) {
    std::printf("%s: %zu images, %d failure%s to enrol (%s), %zu genuine and %zu impostor comparisons\n",
                fpctl::Printable(args.positional()[0]).c_str(), samples.size(), failures, failures == 1 ? "" : "s",
                Percent(samples.empty() ? 0 : static_cast<double>(failures) / samples.size()).c_str(), genuine.size(),
                impostor.size());
    for (const auto& s : samples)
      if (s.status != fpctl::SampleStatus::kOk)
        std::printf("  failed: %s (%s%s%s)\n", fpctl::Printable(s.name).c_str(), fpctl::StatusText(s.status),
                    s.detail.empty() ? "" : ": ", fpctl::Printable(s.detail).c_str());
    if (rates.valid) {
      std::printf("EER %s   FMR100 %s   FMR1000 %s   ZeroFMR %s\n", Percent(rates.eer).c_str(),
                  Percent(rates.fmr100).c_str(), Percent(rates.fmr1000).c_str(), Percent(rates.zeroFmr).c_str());
      std::printf("at threshold %d: FMR %s   FNMR %s\n", fpctl::kVerificationThreshold,
                  Percent(rates.fmrAtThreshold).c_str(), Percent(rates.fnmrAtThreshold).c_str());
    } else {
      std::printf("error rates need both genuine and impostor comparisons\n");
    }
    std::printf("extraction median %.1f ms, matcher call median %.1f us (%d thread%s)\n", extractMedian, matchMedian,
                threads, threads == 1 ? "" : "s");
  }

  if (auto path = args.get("scores")) {
    std::ofstream out(*path);
    // The names need no quoting: the pattern in FindSamples lets through only digits, an
    // underscore, a dot and a known extension, so no comma can occur.
    for (const auto& c : plan)
      out << (c.genuine ? "genuine" : "impostor") << ',' << samples[c.probe].name << ',' << samples[c.gallery].name
          << ',' << c.score << '\n';
    if (!out) return fpctl::Failure(kName, *path + ": cannot be written");
  }
  if (jsonTarget) {
    fpctl::JsonObject j;
    // A rate that could not be computed is written as null, so a reader cannot take it for a
    // measured 0.
    auto fraction = [&](const char* key, double rate, bool valid) {
      if (valid)
        j.real(key, rate, 6);
      else
        j.null(key);
    };
    j.number("images", samples.size()).number("failures", failures);
    j.number("genuine", genuine.size()).number("impostor", impostor.size());
    fraction("eer", rates.eer, rates.valid);
    fraction("fmr100", rates.fmr100, rates.valid);
    fraction("fmr1000", rates.fmr1000, rates.valid);
    fraction("zero_fmr", rates.zeroFmr, rates.valid);
    // Each rate at the fixed threshold needs only one kind of comparison, unlike the four above. A
    // folder with one finger still gets its fnmr_at_threshold, while eer and fmr_at_threshold are
    // null.
    fraction("fmr_at_threshold", rates.fmrAtThreshold, !impostor.empty());
    fraction("fnmr_at_threshold", rates.fnmrAtThreshold, !genuine.empty());
    j.real("extract_ms_median", extractMedian).real("match_us_median", matchMedian);
    if (!fpctl::WriteJson(*jsonTarget, j.str(), error)) return fpctl::Failure(kName, error);
  }
  // The curve is drawn last, so an error here leaves the score and JSON files already written.
  if (auto path = args.get("det")) {
    if (!evaluation::WriteDetCurve(*path, genuine, impostor, fpctl::kVerificationThreshold, error))
      return fpctl::Failure(kName, *path + ": " + error);
  }
  return 0;
}

// Built at program start, as an object at namespace scope. The unnamed namespace lets each command
// file use the names kName, kUsage, Run and reg without a clash.
const fpctl::Registration reg{
    {kName, "verification test on a folder of F_I images: EER, FMR100, DET curve", kUsage, &Run}};

}  // namespace

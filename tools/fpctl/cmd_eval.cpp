// fpctl eval: the verification test of a folder of fingerprint images named F_I.ext
// (finger F, impression I): every image goes the way a sample goes through the engine,
// galleries come back from their compact templates, comparisons are scored as verification
// scores them; genuine and impostor scores give the error rates and the DET curve.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/fpctl/cli.h"
#include "tools/fpctl/support_features.h"
#include "tools/imageio/imageio.h"

namespace fpctl {
namespace eval {

struct ErrorRates {
  bool valid = false;  // both kinds of comparison present
  double eer = 0;
  double fmr100 = 0;   // lowest FNMR with FMR <= 1 %
  double fmr1000 = 0;  // lowest FNMR with FMR <= 0.1 %
  double zeroFmr = 0;  // lowest FNMR with FMR = 0
  double fmrAtThreshold = 0, fnmrAtThreshold = 0;
};

// A score at or above the threshold is a match.
double FalseMatchRate(const std::vector<int>& impostor, int threshold);
double FalseNonMatchRate(const std::vector<int>& genuine, int threshold);
ErrorRates ComputeErrorRates(const std::vector<int>& genuine, const std::vector<int>& impostor, int threshold);

// Draws FNMR against FMR on logarithmic axes with decade grid lines, the equal-error
// diagonal and the operating point at the threshold.
bool WriteDetCurve(const std::string& path, const std::vector<int>& genuine, const std::vector<int>& impostor,
                   int threshold, std::string& error);

namespace {

constexpr int kScoreLimit = 10000;  // scores run from 0 to 9999

// Counts per score, so that every threshold's rates come from running sums.
struct Curve {
  std::vector<double> fmr, fnmr;  // index = threshold 0..10000
};

Curve BuildCurve(const std::vector<int>& genuine, const std::vector<int>& impostor) {
  std::vector<long> g(kScoreLimit + 1, 0), im(kScoreLimit + 1, 0);
  for (int s : genuine) ++g[std::clamp(s, 0, kScoreLimit)];
  for (int s : impostor) ++im[std::clamp(s, 0, kScoreLimit)];
  Curve c;
  c.fmr.resize(kScoreLimit + 1);
  c.fnmr.resize(kScoreLimit + 1);
  long below = 0, atOrAbove = static_cast<long>(impostor.size());
  for (int t = 0; t <= kScoreLimit; ++t) {
    c.fnmr[t] = genuine.empty() ? 0 : static_cast<double>(below) / static_cast<double>(genuine.size());
    c.fmr[t] = impostor.empty() ? 0 : static_cast<double>(atOrAbove) / static_cast<double>(impostor.size());
    below += g[t];
    atOrAbove -= im[t];
  }
  return c;
}

double LowestFnmr(const Curve& c, double fmrLimit) {
  double best = 1;
  for (int t = 0; t <= kScoreLimit; ++t)
    if (c.fmr[t] <= fmrLimit + 1e-12) best = std::min(best, c.fnmr[t]);
  return best;
}

}  // namespace

double FalseMatchRate(const std::vector<int>& impostor, int threshold) {
  if (impostor.empty()) return 0;
  return static_cast<double>(std::count_if(impostor.begin(), impostor.end(), [&](int s) { return s >= threshold; })) /
         static_cast<double>(impostor.size());
}

double FalseNonMatchRate(const std::vector<int>& genuine, int threshold) {
  if (genuine.empty()) return 0;
  return static_cast<double>(std::count_if(genuine.begin(), genuine.end(), [&](int s) { return s < threshold; })) /
         static_cast<double>(genuine.size());
}

ErrorRates ComputeErrorRates(const std::vector<int>& genuine, const std::vector<int>& impostor, int threshold) {
  ErrorRates r;
  if (genuine.empty() || impostor.empty()) return r;
  r.valid = true;
  const Curve c = BuildCurve(genuine, impostor);
  // The equal error rate between the last threshold where FNMR <= FMR and the first where
  // FNMR >= FMR, taking the closer of the two bracketing points.
  int t1 = 0, t2 = kScoreLimit;
  for (int t = 0; t <= kScoreLimit; ++t)
    if (c.fnmr[t] <= c.fmr[t]) t1 = t;
  for (int t = kScoreLimit; t >= 0; --t)
    if (c.fnmr[t] >= c.fmr[t]) t2 = t;
  double low, high;
  if (c.fnmr[t1] + c.fmr[t1] <= c.fmr[t2] + c.fnmr[t2]) {
    low = c.fnmr[t1];
    high = c.fmr[t1];
  } else {
    low = c.fmr[t2];
    high = c.fnmr[t2];
  }
  r.eer = (low + high) / 2;
  r.fmr100 = LowestFnmr(c, 0.01);
  r.fmr1000 = LowestFnmr(c, 0.001);
  r.zeroFmr = LowestFnmr(c, 0);
  r.fmrAtThreshold = FalseMatchRate(impostor, threshold);
  r.fnmrAtThreshold = FalseNonMatchRate(genuine, threshold);
  return r;
}

namespace {

// A 3 x 5 pixel font for the axis labels.
const char* Glyph(char ch) {
  switch (ch) {
    case '0':
      return "111101101101111";
    case '1':
      return "010110010010111";
    case '2':
      return "111001111100111";
    case '3':
      return "111001111001111";
    case '4':
      return "101101111001001";
    case '5':
      return "111100111001111";
    case '6':
      return "111100111101111";
    case '7':
      return "111001001001001";
    case '8':
      return "111101111101111";
    case '9':
      return "111101111001111";
    case '.':
      return "000000000000010";
    case '%':
      return "101001010100101";
    case 'F':
      return "111100110100100";
    case 'M':
      return "101111111101101";
    case 'N':
      return "101111111111101";
    case 'R':
      return "110101110101101";
    case 'D':
      return "110101101101110";
    case 'E':
      return "111100110100111";
    case 'T':
      return "111010010010010";
    default:
      return "000000000000000";
  }
}

void DrawText(imageio::RgbImage& img, int x, int y, const std::string& text, int scale, std::uint8_t grey) {
  for (char ch : text) {
    const char* g = Glyph(ch);
    for (int row = 0; row < 5; ++row)
      for (int col = 0; col < 3; ++col)
        if (g[row * 3 + col] == '1')
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx) img.set(x + col * scale + dx, y + row * scale + dy, grey, grey, grey);
    x += 4 * scale;
  }
}

std::string PercentLabel(int exponent) {
  // 10^exponent as a percentage: -4 -> "0.01%", 0 -> "100%".
  const int e = exponent + 2;
  if (e >= 0) return std::string("1") + std::string(static_cast<std::size_t>(e), '0') + "%";
  return "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + "1%";
}

}  // namespace

bool WriteDetCurve(const std::string& path, const std::vector<int>& genuine, const std::vector<int>& impostor,
                   int threshold, std::string& error) {
  const int width = 640, height = 560, left = 70, right = 20, top = 30, bottom = 60;
  const int plotW = width - left - right, plotH = height - top - bottom;
  imageio::RgbImage img(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) img.set(x, y, 255, 255, 255);

  // The axes reach one decade below the finest rate the comparisons can show.
  const double finest = 1.0 / static_cast<double>(std::max<std::size_t>({genuine.size(), impostor.size(), 10}));
  const int lowest = std::clamp(static_cast<int>(std::floor(std::log10(finest))), -5, -1);
  auto px = [&](double rate) {
    const double v = std::log10(std::max(rate, std::pow(10.0, lowest)));
    return left + static_cast<int>(std::lround((v - lowest) / -lowest * plotW));
  };
  auto py = [&](double rate) {
    const double v = std::log10(std::max(rate, std::pow(10.0, lowest)));
    return top + plotH - static_cast<int>(std::lround((v - lowest) / -lowest * plotH));
  };
  for (int e = lowest; e <= 0; ++e) {
    for (int k = 1; k <= 9 && (e < 0 || k == 1); ++k) {
      const double rate = k * std::pow(10.0, e);
      const std::uint8_t shade = k == 1 ? 190 : 230;
      imageio::DrawLine(img, px(rate), top, px(rate), top + plotH, shade, shade, shade);
      imageio::DrawLine(img, left, py(rate), left + plotW, py(rate), shade, shade, shade);
    }
    const std::string label = PercentLabel(e);
    DrawText(img, px(std::pow(10.0, e)) - static_cast<int>(label.size()) * 4, top + plotH + 8, label, 2, 40);
    DrawText(img, left - 8 - static_cast<int>(label.size()) * 8, py(std::pow(10.0, e)) - 5, label, 2, 40);
  }
  imageio::DrawLine(img, left, top, left, top + plotH, 0, 0, 0);
  imageio::DrawLine(img, left, top + plotH, left + plotW, top + plotH, 0, 0, 0);
  imageio::DrawLine(img, left, top, left + plotW, top, 0, 0, 0);
  imageio::DrawLine(img, left + plotW, top, left + plotW, top + plotH, 0, 0, 0);
  // Equal error diagonal.
  imageio::DrawLine(img, px(std::pow(10.0, lowest)), py(std::pow(10.0, lowest)), px(1), py(1), 150, 150, 220);
  DrawText(img, left + plotW / 2 - 12, top + plotH + 34, "FMR", 3, 0);
  DrawText(img, 8, 8, "FNMR", 2, 0);
  DrawText(img, left + plotW / 2 - 12, 6, "DET", 3, 0);

  const Curve c = BuildCurve(genuine, impostor);
  int lastX = -1, lastY = -1;
  for (int t = 0; t <= kScoreLimit; ++t) {
    const int x = px(c.fmr[t]), y = py(c.fnmr[t]);
    if (lastX >= 0 && (x != lastX || y != lastY)) {
      imageio::DrawLine(img, lastX, lastY, x, y, 200, 30, 30);
      imageio::DrawLine(img, lastX, lastY + 1, x, y + 1, 200, 30, 30);
    }
    lastX = x;
    lastY = y;
  }
  const int tx = px(FalseMatchRate(impostor, threshold)), ty = py(FalseNonMatchRate(genuine, threshold));
  imageio::DrawCircle(img, tx, ty, 6, 20, 120, 20);
  imageio::DrawCircle(img, tx, ty, 5, 20, 120, 20);
  return imageio::WritePng(path, img, error);
}

}  // namespace eval
}  // namespace fpctl

namespace {

namespace fs = std::filesystem;
using fpctl::eval::ErrorRates;

const char* kName = "eval";

const char* kUsage =
    "usage: fpctl eval DIR [--json FILE] [--det FILE.png] [--scores FILE.csv] [-j N] [--ppi N]\n"
    "\n"
    "Runs the verification test on the images of DIR named F_I.ext (finger F, impression I;\n"
    "PNG, TIFF, BMP or PGM). Each image goes the way a sample goes through the engine:\n"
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
    "  --json FILE     write one JSON object (rates as fractions 0..1): images, failures,\n"
    "                  genuine, impostor, eer, fmr100, fmr1000, zero_fmr, fmr_at_threshold,\n"
    "                  fnmr_at_threshold, extract_ms_median, match_us_median\n"
    "  --det FILE.png  draw the DET curve (FNMR over FMR, logarithmic axes; the circle marks\n"
    "                  the threshold 325)\n"
    "  --scores FILE   write one line per comparison: kind,probe,gallery,score\n"
    "  -j N            worker threads (default: all cores)\n"
    "  --ppi N         resolution of the images (default 500; 550 uses them as they are)\n";

struct Sample {
  int finger = 0, impression = 0;
  std::string path, name;
  fpctl::SampleStatus status = fpctl::SampleStatus::kUnreadable;
  std::string detail;
  double extractMs = 0;
  fpctl::FeaturePair probe;    // the features as extraction leaves them
  fpctl::FeaturePair gallery;  // the same after the compact template
};

struct Comparison {
  bool genuine;
  std::size_t probe, gallery;  // indices into the samples
  int score = 0;
};

bool FindSamples(const std::string& dir, std::vector<Sample>& samples, std::string& error) {
  static const std::regex name(R"(^(\d+)_(\d+)\.(tif|tiff|png|bmp|pgm)$)", std::regex::icase);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    error = dir + ": " + ec.message();
    return false;
  }
  for (const auto& entry : it) {
    if (!entry.is_regular_file()) continue;
    const std::string file = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_match(file, m, name)) continue;
    Sample s;
    s.finger = std::stoi(m[1].str());
    s.impression = std::stoi(m[2].str());
    s.path = entry.path().string();
    s.name = file;
    samples.push_back(std::move(s));
  }
  if (samples.empty()) {
    error = dir + ": no images named F_I.ext (finger_impression)";
    return false;
  }
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
    return a.finger != b.finger ? a.finger < b.finger : a.impression < b.impression;
  });
  return true;
}

std::vector<Comparison> PlanComparisons(const std::vector<Sample>& samples) {
  std::vector<Comparison> plan;
  std::map<int, std::vector<std::size_t>> byFinger;
  for (std::size_t i = 0; i < samples.size(); ++i) byFinger[samples[i].finger].push_back(i);
  for (const auto& [finger, list] : byFinger)
    for (std::size_t a = 0; a < list.size(); ++a)
      for (std::size_t b = a + 1; b < list.size(); ++b) plan.push_back({true, list[b], list[a]});
  std::vector<std::size_t> firsts;
  for (const auto& [finger, list] : byFinger) firsts.push_back(list.front());
  for (std::size_t a = 0; a < firsts.size(); ++a)
    for (std::size_t b = a + 1; b < firsts.size(); ++b) plan.push_back({false, firsts[b], firsts[a]});
  return plan;
}

// Runs work(i) for i in 0..count-1 on `threads` threads.
template <typename Work>
void Parallel(std::size_t count, int threads, fpctl::Progress& progress, Work work) {
  std::atomic<std::size_t> next{0};
  auto worker = [&](int id) {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      work(id, i);
      progress.advance();
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker, t);
  worker(0);
  for (auto& t : pool) t.join();
  progress.finish();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Percent(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", 100 * rate);
  return text;
}

std::string Fraction(double rate, bool valid) {
  if (!valid) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", rate);
  return text;
}

int Run(std::vector<std::string> argv) {
  fpctl::Args args(std::move(argv), {"json", "det", "scores", "j", "ppi"}, {});
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int threads = static_cast<int>(args.getInt("j", cores, 1, 256));
  const int ppi = static_cast<int>(args.getInt("ppi", 500, 100, 2000));
  if (!args.ok()) return fpctl::UsageError(kName, args.error());
  if (args.positional().size() != 1) return fpctl::UsageError(kName, "expects exactly one DIR (see --help)");

  std::vector<Sample> samples;
  std::string error;
  if (!FindSamples(args.positional()[0], samples, error)) return fpctl::Failure(kName, error);

  {
    fpctl::Progress progress("extracting", samples.size());
    Parallel(samples.size(), threads, progress, [&](int, std::size_t i) {
      Sample& s = samples[i];
      fpctl::SampleFeatures features;
      fpctl::FeaturesFromImageFile(s.path, ppi, features);
      s.status = features.status;
      s.detail = features.detail;
      s.extractMs = features.extractMilliseconds;
      if (s.status != fpctl::SampleStatus::kOk) return;
      if (!fpctl::StoredFeatures(features, s.gallery)) {
        s.status = fpctl::SampleStatus::kTooFewMinutiae;
        s.detail = "no usable compact template";
        return;
      }
      s.probe = std::move(features.features);
    });
  }

  std::vector<Comparison> plan = PlanComparisons(samples);
  std::vector<std::vector<double>> callTimes(static_cast<std::size_t>(threads));
  {
    std::vector<std::unique_ptr<fpctl::Comparer>> comparers;
    for (int t = 0; t < threads; ++t) {
      comparers.push_back(std::make_unique<fpctl::Comparer>());
      if (!comparers.back()->ok()) return fpctl::Failure(kName, "out of memory");
    }
    fpctl::Progress progress("matching", plan.size());
    Parallel(plan.size(), threads, progress, [&](int id, std::size_t i) {
      Comparison& c = plan[i];
      const Sample& p = samples[c.probe];
      const Sample& g = samples[c.gallery];
      if (p.status != fpctl::SampleStatus::kOk || g.status != fpctl::SampleStatus::kOk) return;
      c.score = comparers[static_cast<std::size_t>(id)]->Compare(p.probe.set(), g.gallery.set()).score;
    });
    for (int t = 0; t < threads; ++t)
      callTimes[static_cast<std::size_t>(t)] = comparers[static_cast<std::size_t>(t)]->callMicroseconds();
  }

  std::vector<int> genuine, impostor;
  for (const auto& c : plan) (c.genuine ? genuine : impostor).push_back(c.score);
  std::vector<double> extractMs, matchUs;
  int failures = 0;
  for (const auto& s : samples) {
    if (s.status == fpctl::SampleStatus::kOk)
      extractMs.push_back(s.extractMs);
    else
      ++failures;
  }
  for (const auto& list : callTimes) matchUs.insert(matchUs.end(), list.begin(), list.end());
  const ErrorRates rates = fpctl::eval::ComputeErrorRates(genuine, impostor, fpctl::kVerificationThreshold);
  const double extractMedian = Median(extractMs), matchMedian = Median(matchUs);

  std::printf("%s: %zu images, %d failure%s to enrol (%s), %zu genuine and %zu impostor comparisons\n",
              args.positional()[0].c_str(), samples.size(), failures, failures == 1 ? "" : "s",
              Percent(samples.empty() ? 0 : static_cast<double>(failures) / samples.size()).c_str(), genuine.size(),
              impostor.size());
  for (const auto& s : samples)
    if (s.status != fpctl::SampleStatus::kOk)
      std::printf("  failed: %s (%s%s%s)\n", s.name.c_str(), fpctl::StatusText(s.status), s.detail.empty() ? "" : ": ",
                  s.detail.c_str());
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

  if (auto path = args.get("scores")) {
    std::ofstream out(*path);
    for (const auto& c : plan)
      out << (c.genuine ? "genuine" : "impostor") << ',' << samples[c.probe].name << ',' << samples[c.gallery].name
          << ',' << c.score << '\n';
    if (!out) return fpctl::Failure(kName, *path + ": cannot be written");
  }
  if (auto path = args.get("json")) {
    std::ofstream out(*path);
    char times[96];
    std::snprintf(times, sizeof times, "\"extract_ms_median\": %.3f, \"match_us_median\": %.3f", extractMedian,
                  matchMedian);
    out << "{\"images\": " << samples.size() << ", \"failures\": " << failures << ", \"genuine\": " << genuine.size()
        << ", \"impostor\": " << impostor.size() << ", \"eer\": " << Fraction(rates.eer, rates.valid)
        << ", \"fmr100\": " << Fraction(rates.fmr100, rates.valid)
        << ", \"fmr1000\": " << Fraction(rates.fmr1000, rates.valid)
        << ", \"zero_fmr\": " << Fraction(rates.zeroFmr, rates.valid)
        << ", \"fmr_at_threshold\": " << Fraction(rates.fmrAtThreshold, !impostor.empty())
        << ", \"fnmr_at_threshold\": " << Fraction(rates.fnmrAtThreshold, !genuine.empty()) << ", " << times << "}\n";
    if (!out) return fpctl::Failure(kName, *path + ": cannot be written");
  }
  if (auto path = args.get("det")) {
    if (!fpctl::eval::WriteDetCurve(*path, genuine, impostor, fpctl::kVerificationThreshold, error))
      return fpctl::Failure(kName, *path + ": " + error);
  }
  return 0;
}

const fpctl::Registration reg{
    {kName, "verification test on a folder of F_I images: EER, FMR100, DET curve", kUsage, &Run}};

}  // namespace

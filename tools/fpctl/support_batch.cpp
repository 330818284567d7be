/*
 * Turns a folder into a sorted list of fingerprint files and each file into features for the
 * matcher. ListFolder filters by a name test the caller passes, such as IsImageName; LoadPrints
 * spreads the entries over threads, and LoadPrint tells a template from an image by its bytes, not
 * its name. A file that fails keeps the reason in its own LoadedPrint and does not stop the
 * others. MakeComparers and BestScore then serve the comparing, and ReasonCount tallies refusals
 * for a summary.
 */
#include "tools/fpctl/support_batch.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/parallel.h"
#include "tools/imageio/imageio.h"

namespace fpctl {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, and a char above 127 may be negative,
  // hence the step through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Extension(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  // "scan.PNG" gives "png", while "scan", "scan." and ".png" all give an empty string. The npos
  // test must come first: npos + 1 wraps to 0 and would return the whole name.
  return dot == std::string_view::npos || dot == 0 ? std::string() : Lower(fileName.substr(dot + 1));
}

bool SmallNumber(std::string_view digits, int& out) {
  // from_chars would accept a leading minus sign, so anything but digits is turned away first.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Digits that do not fit an int fail here: "007" gives 7, but "2147483648" is out of range where
  // int has 32 bits.
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

bool HasOption(const std::vector<std::string>& argv, std::string_view name) {
  const std::string flag = "--" + std::string(name);
  for (const auto& a : argv) {
    if (a == "--") break;
    // rfind with position 0 is a starts-with test. For the name "out" it takes "--out" and
    // "--out=DIR" but not "--output".
    if (a == flag || a.rfind(flag + "=", 0) == 0) return true;
  }
  return false;
}

bool IsImageName(std::string_view fileName) {
  static const char* const kImages[] = {"png", "tif", "tiff", "bmp", "pgm", "jpg", "jpeg"};
  const std::string ext = Extension(fileName);
  return std::any_of(std::begin(kImages), std::end(kImages), [&](const char* e) { return ext == e; });
}

bool IsTemplateName(std::string_view fileName) {
  return Extension(fileName) == "tpl";
}

bool ListFolder(const std::string& command, const std::string& dir, bool (*accept)(std::string_view),
                std::vector<FolderEntry>& entries, std::string& error) {
  entries.clear();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    error = Printable(dir) + ": " + ec.message();
    return false;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      error = Printable(dir) + ": " + ec.message();
      return false;
    }
    const std::string name = it->path().filename().string();
    // The name is tested before the file type, so an unrelated file that cannot be examined causes
    // no note on standard error.
    if (name.empty() || name[0] == '.' || !accept(name)) continue;
    // The entry has its own error code, so one that cannot be examined is skipped instead of
    // failing the whole listing. A subfolder sets no error and is passed over in silence.
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) {
      if (typeError)
        std::fprintf(stderr, "fpctl %s: skipped %s: %s\n", command.c_str(), Printable(name).c_str(),
                     typeError.message().c_str());
      continue;
    }
    entries.push_back({it->path().string(), name});
  }
  // Directory order is unspecified, so sorting makes runs repeatable. Names compare as text:
  // "10_1.png" comes before "2_1.png".
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return true;
}

bool FingerImpression(std::string_view fileName, int& finger, int& impression) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos || !(IsImageName(fileName) || IsTemplateName(fileName))) return false;
  const std::string_view stem = fileName.substr(0, dot);
  const auto underscore = stem.find('_');
  if (underscore == std::string_view::npos) return false;
  // The split is at the first underscore: "12_3.png" gives finger 12 and impression 3, while
  // "1_2_3.png" fails because "2_3" is not a number. `finger` may already be set when the
  // impression fails, so use both only after true.
  return SmallNumber(stem.substr(0, underscore), finger) && SmallNumber(stem.substr(underscore + 1), impression);
}

std::string LoadedPrint::reason() const {
  return std::string(StatusText(status)) + (detail.empty() ? "" : ": " + detail);
}

void LoadPrint(const std::string& path, int ppi, bool wantProbe, bool wantGallery, LoadedPrint& out, bool keepWhole) {
  // The reset also sets the status to kUnreadable, so the early returns below need to add only a
  // detail.
  out = LoadedPrint{};
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!imageio::ReadFileBytes(path, bytes, error)) {
    out.detail = error;
    return;
  }
  if (LooksLikeTemplate(bytes)) {
    out.isTemplate = true;
    // Feature sets move but do not copy: each side wanted is decoded on its own.
    if ((wantProbe && !DecodeTemplate(bytes, out.probe, error)) ||
        (wantGallery && !DecodeTemplate(bytes, out.gallery, error))) {
      out.detail = error;
      return;
    }
    out.status = SampleStatus::kOk;
    return;
  }
  imageio::GreyImage image;
  if (!imageio::DecodeImage(bytes.data(), bytes.size(), image, error)) {
    out.detail = "neither a template nor a readable image (" + error + ")";
    return;
  }
  SampleFeatures sample;
  FeaturesFromImage(TakeImage(image, ppi, keepWhole), ppi, sample);
  out.status = sample.status;
  out.detail = sample.detail;
  if (sample.status != SampleStatus::kOk) return;
  // The gallery side must be made before the probe side, because the last line moves the features
  // out of `sample`.
  if (wantGallery) {
    FeaturePair stored;
    if (!StoredFeatures(sample, stored)) {
      out.status = SampleStatus::kTooFewMinutiae;
      out.detail = "no usable compact template";
      return;
    }
    out.gallery.push_back(std::move(stored));
  }
  if (wantProbe) out.probe.push_back(std::move(sample.features));
}

std::vector<LoadedPrint> LoadPrints(const std::vector<FolderEntry>& files, int ppi, bool wantProbe, bool wantGallery,
                                    unsigned threads, const std::string& label, bool keepWhole) {
  // All slots exist before the threads start and each call writes only its own, so the results
  // need no lock and keep the order of `files`. The callback returns true even for a print that
  // failed; the failure stays in that print's status.
  std::vector<LoadedPrint> prints(files.size());
  Progress progress(label, files.size());
  ParallelFor(files.size(), threads, [&](unsigned, std::size_t i) {
    LoadPrint(files[i].path, ppi, wantProbe, wantGallery, prints[i], keepWhole);
    progress.advance();
    return true;
  });
  progress.finish();
  return prints;
}

// On false the list still holds the comparer that failed, so it must not be used.
bool MakeComparers(unsigned threads, std::vector<std::unique_ptr<Comparer>>& comparers) {
  comparers.clear();
  for (unsigned t = 0; t < threads; ++t) {
    comparers.push_back(std::make_unique<Comparer>());
    if (!comparers.back()->ok()) return false;
  }
  return true;
}

int BestScore(Comparer& comparer, const std::vector<FeaturePair>& probe, const std::vector<FeaturePair>& gallery) {
  // Starting from 0 means a negative score would never be returned.
  int best = 0;
  for (const auto& p : probe)
    for (const auto& g : gallery) best = std::max(best, comparer.Compare(p.set(), g.set()).score);
  return best;
}

void ReasonCount::add(const std::string& reason) {
  ++total_;
  // A linear search over a vector, not a map, keeps the reasons in the order first met.
  for (auto& [text, count] : counts_)
    if (text == reason) {
      ++count;
      return;
    }
  counts_.emplace_back(reason, 1);
}

std::string ReasonCount::summary() const {
  if (total_ == 0) return "";
  std::string text = std::to_string(total_) + " refused:";
  for (std::size_t i = 0; i < counts_.size(); ++i)
    text += (i ? ", " : " ") + std::to_string(counts_[i].second) + " " + counts_[i].first;
  return text;
}

std::string Rate(std::size_t items, double seconds) {
  char text[32];
  // No elapsed time gives "0.0" instead of a division by zero; 37 items in 3 seconds give "12.3".
  std::snprintf(text, sizeof text, "%.1f", seconds > 0 ? static_cast<double>(items) / seconds : 0.0);
  return text;
}

}  // namespace fpctl

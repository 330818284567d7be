/*
 * Turns a grey image or stored template bytes into engine feature sets and scores pairs of them.
 * FeaturesFromImageFile reads and trims a file and hands it to FeaturesFromImage, which leaves a
 * status, a reason and the features in one SampleFeatures. Stored bytes come in through
 * DecodeTemplate, and ScoreAgainstTemplate joins both roads by running a Comparer over the decoded
 * entries. The engine's allocations are owned by FeaturePair, so ok() has to be true before set()
 * or global() is used.
 */
#include "tools/fpctl/support_features.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/adapter/sample_image.h"
#include "engine/extract/extract.h"
#include "engine/template/compact_template.h"
#include "engine/template/enrollment_template.h"
#include "tools/fpctl/image_intake.h"
#include "tools/fpctl/sample_diagnosis.h"

namespace fpctl {

// A failed allocation raises nothing here; it shows only as ok() returning false.
FeaturePair::FeaturePair() {
  engine::AllocateFeatureSet(&set_, &global_);
}
FeaturePair::~FeaturePair() {
  engine::FreeFeatureSet(set_, global_);
}
// The source is left with null pointers, so its ok() turns false and its destructor no longer
// frees what was handed over. Being noexcept and move-only, a pair can sit in a growing vector.
FeaturePair::FeaturePair(FeaturePair&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), global_(std::exchange(other.global_, nullptr)) {}
FeaturePair& FeaturePair::operator=(FeaturePair&& other) noexcept {
  // Without this test a self-assignment would free the very set it is about to keep.
  if (this != &other) {
    engine::FreeFeatureSet(set_, global_);
    set_ = std::exchange(other.set_, nullptr);
    global_ = std::exchange(other.global_, nullptr);
  }
  return *this;
}

const char* StatusText(SampleStatus status) {
  switch (status) {
    case SampleStatus::kOk:
      return "ok";
    case SampleStatus::kUnreadable:
      return "unreadable";
    case SampleStatus::kBadSize:
      return "size outside 34..1024 at 550 ppi";
    case SampleStatus::kLowContrast:
      return "fails the contrast test";
    case SampleStatus::kTooFewMinutiae:
      return "fewer than 12 minutiae";
    case SampleStatus::kNoMemory:
      return "out of memory";
  }
  return "?";
}

// The detail is joined differently by status. A low contrast detail is a full sentence and stands
// alone, while a 20 x 400 image at 550 ppi reads "size outside 34..1024 at 550 ppi (20 x 400 at
// 550 ppi)".
std::string SampleWords(const SampleFeatures& sample) {
  switch (sample.status) {
    case SampleStatus::kLowContrast:
      if (!sample.detail.empty()) return sample.detail;
      break;
    case SampleStatus::kTooFewMinutiae:
      return "too few minutiae" + (sample.detail.empty() ? "" : ": " + sample.detail);
    default:
      break;
  }
  return StatusText(sample.status) + (sample.detail.empty() ? std::string() : " (" + sample.detail + ")");
}

void FeaturesFromImage(const imageio::GreyImage& image, int ppi, SampleFeatures& out) {
  // Starting from a fresh object drops the results of an earlier sample and allocates a new pair,
  // which is why ok() is tested next.
  out = SampleFeatures{};
  if (!out.features.ok()) {
    out.status = SampleStatus::kNoMemory;
    return;
  }
  if (image.width <= 0 || image.height <= 0) {
    out.status = SampleStatus::kUnreadable;
    out.detail = "empty image";
    return;
  }
  int width = image.width, height = image.height;
  engine::WorkingImage working;
  if (ppi == engine::kWorkingResolution) {
    working = engine::WorkingImage(width, height);
    working.pixels = image.pixels;
    // Assigning the pixels can change where they are stored, so every row pointer is set again to
    // its offset in the new buffer.
    for (int y = 0; y < height; ++y)
      working.rows[static_cast<std::size_t>(y)] = working.pixels.data() + static_cast<std::size_t>(y) * width;
  } else {
    width = engine::ResampledLength(image.width, ppi, engine::kWorkingResolution);
    height = engine::ResampledLength(image.height, ppi, engine::kWorkingResolution);
    // The size is judged after scaling and before the working image is allocated: a side of 300
    // pixels at 500 ppi becomes about 330, and one that leaves the range costs no resampling.
    if (width < engine::kMinimumImageSide || height < engine::kMinimumImageSide || width > engine::kMaximumImageSide ||
        height > engine::kMaximumImageSide) {
      out.status = SampleStatus::kBadSize;
      out.detail = std::to_string(width) + " x " + std::to_string(height) + " at 550 ppi";
      return;
    }
    working = engine::WorkingImage(width, height);
    engine::ResampleImage(image.pixels.data(), image.width, image.height, ppi, working.rowTable(), width, height,
                          engine::kWorkingResolution);
  }
  // A resampled image has passed this test already; here it catches images that came in at 550 ppi
  // and skipped that branch.
  if (width < engine::kMinimumImageSide || height < engine::kMinimumImageSide || width > engine::kMaximumImageSide ||
      height > engine::kMaximumImageSide) {
    out.status = SampleStatus::kBadSize;
    out.detail = std::to_string(width) + " x " + std::to_string(height) + " at 550 ppi";
    return;
  }
  if (!engine::_AdapterCheckImageContrast(working.rowTable(), width, height)) {
    out.status = SampleStatus::kLowContrast;
    out.detail = LowContrastWords(MeasureContrast(working.rowTable(), width, height));
    return;
  }
  // Only the extraction is timed, not the resampling or the contrast test. The steady clock is
  // unaffected by changes of the system time.
  const auto start = std::chrono::steady_clock::now();
  const int accepted = engine::ExtractFeatures(out.state, width, height, working.rowTable(), 100, &out.features.set(),
                                               &out.features.global(), kTemplateBudget, engine::kQualityMode);
  out.extractMilliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // A rejected sample still has its allocated features, and the count in the detail is read from
  // them, so callers must go by status and not by features.ok().
  out.status = accepted ? SampleStatus::kOk : SampleStatus::kTooFewMinutiae;
  if (!accepted)
    out.detail =
        std::to_string(out.features.set().count) + " found, " + std::to_string(out.state.minimumMinutiae) + " needed";
}

void FeaturesFromImageFile(const std::string& path, int ppi, SampleFeatures& out, bool keepWhole) {
  imageio::GreyImage image;
  std::string error;
  if (!imageio::ReadImage(path, image, error)) {
    // FeaturesFromImage normally clears the result, but it is not reached when reading fails.
    out = SampleFeatures{};
    out.status = SampleStatus::kUnreadable;
    out.detail = error;
    return;
  }
  FeaturesFromImage(TakeImage(image, ppi, keepWhole), ppi, out);
}

bool StoredFeatures(const SampleFeatures& sample, FeaturePair& out, std::vector<std::uint8_t>* entry) {
  if (!sample.features.ok() || !out.ok()) return false;
  // The encoder may crop the set it is given; the sample's own features stay as they are.
  FeaturePair copy;
  if (!copy.ok()) return false;
  engine::CopyFeatureSet(sample.features.set(), copy.set());
  // The encoder works on copies of both the set and the state, because the sample may be compared
  // or encoded again afterwards.
  engine::ExtractorState state = sample.state;
  std::vector<std::uint8_t> bytes(engine::kMaxTemplateSize);
  const std::size_t length = engine::EncodeCompactTemplate(state, copy.set(), sample.features.global().ridgeDensity,
                                                           bytes.data(), bytes.size());
  // The buffer starts at the largest template size and is cut to the encoded length, since
  // validation and decoding take the size from the vector.
  bytes.resize(length);
  // The bytes are handed out before validation, so the caller may receive them even when the
  // function returns false.
  if (entry) *entry = bytes;
  if (!engine::ValidateCompactTemplate(bytes.data(), bytes.size())) return false;
  return engine::DecodeCompactTemplate(out.set(), out.global(), bytes.data(), bytes.size());
}

bool LooksLikeTemplate(const std::vector<std::uint8_t>& bytes) {
  return engine::IsUsableEnrollmentTemplate(bytes.data(), bytes.size()) ||
         engine::ValidateCompactTemplate(bytes.data(), bytes.size());
}

// The enrollment format is tried first, then the compact one. When an entry fails, those decoded
// before it remain in the vector, so its contents count only if the result is true.
bool DecodeTemplate(const std::vector<std::uint8_t>& bytes, std::vector<FeaturePair>& entries, std::string& error) {
  entries.clear();
  if (engine::IsUsableEnrollmentTemplate(bytes.data(), bytes.size())) {
    const int count = engine::EnrollmentEntryCount(bytes.data(), bytes.size());
    for (int i = 0; i < count; ++i) {
      FeaturePair pair;
      engine::FeatureSet* set = &pair.set();
      engine::GlobalFeatures* global = &pair.global();
      if (!pair.ok() || !engine::_AdapterExtractSubTemplate(bytes.data(), bytes.size(), i, &set, &global)) {
        error = "entry " + std::to_string(i) + " of the enrollment template cannot be decoded";
        return false;
      }
      entries.push_back(std::move(pair));
    }
    return true;
  }
  if (engine::ValidateCompactTemplate(bytes.data(), bytes.size())) {
    FeaturePair pair;
    if (!pair.ok() || !engine::DecodeCompactTemplate(pair.set(), pair.global(), bytes.data(), bytes.size())) {
      error = "the compact template cannot be decoded";
      return false;
    }
    entries.push_back(std::move(pair));
    return true;
  }
  error = "neither an image nor a template";
  return false;
}

// Bytes that fail the enrollment test give 0, even if they are a valid compact template from which
// DecodeTemplate would make one pair.
int TemplateEntryCount(const std::vector<std::uint8_t>& bytes) {
  return engine::IsUsableEnrollmentTemplate(bytes.data(), bytes.size()) ? bytes[5] : 0;
}

std::optional<int> ScoreAgainstTemplate(const imageio::GreyImage& image, const std::vector<std::uint8_t>& stored) {
  if (image.pixels.empty()) return std::nullopt;
  SampleFeatures sample;
  // The image is taken as 500 ppi and is not cut to the finger area, unlike one read through
  // FeaturesFromImageFile.
  FeaturesFromImage(image, 500, sample);
  std::vector<FeaturePair> entries;
  std::string error;
  if (sample.status != SampleStatus::kOk || !DecodeTemplate(stored, entries, error)) return std::nullopt;
  Comparer comparer;
  if (!comparer.ok()) return std::nullopt;
  // Starting at 0 means a decoded template never yields a negative score; "could not compare" is
  // the empty optional, which is different from a score of 0.
  int best = 0;
  for (const auto& entry : entries) best = std::max(best, comparer.Compare(sample.features.set(), entry.set()).score);
  return best;
}

// The workspace is allocated once and reused by each comparison. Compare dereferences it
// unchecked, so ok() must be tested first.
Comparer::Comparer() : workspace_(engine::AllocateMatchWorkspace()) {}

Comparison Comparer::Compare(const engine::FeatureSet& probe, const engine::FeatureSet& gallery) {
  Comparison c;
  engine::MatchResult turnedResult;
  auto timed = [this](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    const int score = call();
    calls_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return score;
  };
  const auto& params = engine::kDefaultMatchParameters;
  c.score = timed([&] { return engine::MatchFeatureSets(probe, gallery, *workspace_, params, c.result); });
  // The turned gallery overwrites the one from the previous comparison, and the rotation stays
  // outside the timed calls. Since this buffer and the workspace are shared between calls, one
  // Comparer must not serve two threads at once.
  engine::RotateFeatureSet180(turned_.set(), gallery);
  const int turned =
      timed([&] { return engine::MatchFeatureSets(probe, turned_.set(), *workspace_, params, turnedResult); });
  // The comparison is strict, so 410 against 410 keeps the plain result. Score and match result
  // are replaced together so that they describe the same orientation.
  if (turned > c.score) {
    c.score = turned;
    c.turned = true;
    c.result = turnedResult;
  }
  return c;
}

}  // namespace fpctl

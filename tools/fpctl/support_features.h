// The road from an image or template file to the features the matcher compares, shared by
// the commands that match: an image goes the way a sample goes through the engine (resampled
// to 550 ppi, contrast test, extraction with the 1024-byte budget); a stored gallery comes
// back from its compact template; a comparison is scored the way verification scores it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/features/feature_set.h"
#include "engine/match/matcher.h"
#include "tools/imageio/imageio.h"

namespace fpctl {

inline constexpr int kVerificationThreshold = 325;  // the engine's fixed security level
inline constexpr int kTemplateBudget = 1024;

// A FeatureSet / GlobalFeatures pair that frees itself.
class FeaturePair {
 public:
  FeaturePair();
  ~FeaturePair();
  FeaturePair(FeaturePair&& other) noexcept;
  FeaturePair& operator=(FeaturePair&& other) noexcept;
  FeaturePair(const FeaturePair&) = delete;
  FeaturePair& operator=(const FeaturePair&) = delete;

  bool ok() const { return set_ != nullptr && global_ != nullptr; }
  engine::FeatureSet& set() { return *set_; }
  const engine::FeatureSet& set() const { return *set_; }
  engine::GlobalFeatures& global() { return *global_; }
  const engine::GlobalFeatures& global() const { return *global_; }

 private:
  engine::FeatureSet* set_ = nullptr;
  engine::GlobalFeatures* global_ = nullptr;
};

enum class SampleStatus { kOk, kUnreadable, kBadSize, kLowContrast, kTooFewMinutiae, kNoMemory };
const char* StatusText(SampleStatus status);

struct SampleFeatures {
  SampleStatus status = SampleStatus::kUnreadable;
  std::string detail;  // reason when not kOk
  double extractMilliseconds = 0;
  FeaturePair features;          // the sample's features as the engine keeps them
  engine::ExtractorState state;  // the encoding choices of the extraction
};

// Why a sample is not usable, in words: its detail when it has one ("low contrast: 86 % of
// the pixels are one grey level"), the status text otherwise.
struct SampleFeatures;
std::string SampleWords(const SampleFeatures& sample);

// One grey image of `ppi` pixels per inch through resampling, contrast test and extraction.
void FeaturesFromImage(const imageio::GreyImage& image, int ppi, SampleFeatures& out);
// The file's image is first cut to the finger area (see image_intake.h) unless `keepWhole`.
void FeaturesFromImageFile(const std::string& path, int ppi, SampleFeatures& out, bool keepWhole = false);

// The features as storage hands them back: encoded as a compact template (at most 1024
// bytes) and decoded again. `entry` (may be null) receives the encoded bytes.
bool StoredFeatures(const SampleFeatures& sample, FeaturePair& out, std::vector<std::uint8_t>* entry = nullptr);

// Whether the bytes are a template (an enrollment template or one compact template) rather
// than an image; DecodeTemplate then fills one pair per entry.
bool LooksLikeTemplate(const std::vector<std::uint8_t>& bytes);
bool DecodeTemplate(const std::vector<std::uint8_t>& bytes, std::vector<FeaturePair>& entries, std::string& error);

// The entries an enrollment template holds (0 for bytes that are not one).
int TemplateEntryCount(const std::vector<std::uint8_t>& bytes);

// The score verification computes for a sample image against a stored template: the best
// of its entries, each also turned by 180 degrees. Empty when the image gives no usable
// features or the template cannot be decoded.
std::optional<int> ScoreAgainstTemplate(const imageio::GreyImage& image, const std::vector<std::uint8_t>& stored);

// A comparison as verification makes it: the probe against the gallery and against the
// gallery turned by 180 degrees; the better score wins (the plain one on a tie).
struct Comparison {
  int score = 0;
  bool turned = false;
  engine::MatchResult result;
};
class Comparer {
 public:
  Comparer();
  bool ok() const { return workspace_ != nullptr && turned_.ok(); }
  Comparison Compare(const engine::FeatureSet& probe, const engine::FeatureSet& gallery);
  // Microseconds spent in each matcher call so far (two per comparison).
  const std::vector<double>& callMicroseconds() const { return calls_; }

 private:
  engine::MatchWorkspacePtr workspace_;
  FeaturePair turned_;
  std::vector<double> calls_;
};

}  // namespace fpctl

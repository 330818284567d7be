// The embedding library: images to compact templates and scores, over the engine's own
// extraction, template codec and matcher.
#include "include/fpmatch.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/adapter/sample_image.h"
#include "engine/extract/extract.h"
#include "engine/features/feature_set.h"
#include "engine/match/match_workspace.h"
#include "engine/match/matcher.h"
#include "engine/template/compact_template.h"

namespace {

// Passed to engine::ExtractFeatures as its budget. The buffer for the encoded bytes is sized
// separately, by engine::kMaxTemplateSize.
constexpr int kTemplateBudget = 1024;

// A feature pair that frees itself; biometric data is wiped first.
struct Features {
  // Both pointers start null, so that ok() can tell a failed allocation from a good one.
  engine::FeatureSet* set = nullptr;
  engine::GlobalFeatures* global = nullptr;
  // A failed allocation is not reported here. Whoever creates a Features has to ask ok() before
  // following set or global.
  Features() { engine::AllocateFeatureSet(&set, &global); }
  ~Features() { engine::FreeFeatureSet(set, global); }
  // The pair has a single owner. A copy would hold the same two pointers and free them a second
  // time.
  Features(const Features&) = delete;
  Features& operator=(const Features&) = delete;
  bool ok() const { return set != nullptr && global != nullptr; }
};

}  // namespace

// The bytes are the source, and Finish derives both feature sets from them. A caller gets the
// pointer after Finish has succeeded, which is why the functions below follow features.set without
// asking ok() again.
struct fpm_template {
  std::vector<std::uint8_t> bytes;  // the compact template
  Features features;                // decoded from the bytes, so made and loaded templates compare alike
  Features turned;                  // the same turned by 180 degrees
};

struct fpm_probe {
  // The workspace is prepared from the probe's own feature pair, not from the caller's template,
  // so the two members belong together and are freed together.
  engine::MatchWorkspacePtr workspace{engine::AllocateMatchWorkspace()};
  Features probe;
};

namespace {

// Expects the bytes to be filled in and derives the rest. It owns the template until release(), so
// an early return frees it and leaves *out as the caller set it, which is null.
fpm_status Finish(std::unique_ptr<fpm_template> tpl, fpm_template** out) {
  if (!tpl->features.ok() || !tpl->turned.ok()) return FPM_E_NO_MEMORY;
  // Validation has to come first: the || stops at a rejected template, so the decoder does not run
  // on bytes that failed the check.
  if (!engine::ValidateCompactTemplate(tpl->bytes.data(), tpl->bytes.size()) ||
      !engine::DecodeCompactTemplate(*tpl->features.set, *tpl->features.global, tpl->bytes.data(), tpl->bytes.size()))
    return FPM_E_BAD_TEMPLATE;
  // Turned once here, so that comparisons need not repeat the rotation. Only the feature set is
  // turned; turned.global is not filled.
  engine::RotateFeatureSet180(*tpl->turned.set, *tpl->features.set);
  *out = tpl.release();
  return FPM_OK;
}

// Both limits are inclusive.
bool SideInRange(int side) {
  return side >= engine::kMinimumImageSide && side <= engine::kMaximumImageSide;
}

// Extracts features from the image at the working resolution and encodes them.
fpm_status Extract(const std::uint8_t* pixels, int width, int height, int stride, int ppi,
                   std::vector<std::uint8_t>& bytes) {
  // The limits apply to the resampled sides, so the same pixel size can pass at one ppi and fail
  // at another. The check comes before the image buffers are allocated.
  const int w = engine::ResampledLength(width, ppi, engine::kWorkingResolution);
  const int h = engine::ResampledLength(height, ppi, engine::kWorkingResolution);
  if (!SideInRange(w) || !SideInRange(h)) return FPM_E_IMAGE_SIZE;
  // ResampleImage takes no stride, so the row padding is dropped first. With width 300 and stride
  // 304, row 2 is read from offset 608 and written at 600. The casts to size_t keep the products
  // from overflowing int.
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    std::memcpy(packed.data() + static_cast<std::size_t>(y) * width, pixels + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(width));
  engine::WorkingImage working(w, h);
  engine::ResampleImage(packed.data(), width, height, ppi, working.rowTable(), w, h, engine::kWorkingResolution);
  if (!engine::_AdapterCheckImageContrast(working.rowTable(), w, h)) return FPM_E_LOW_CONTRAST;
  Features features;
  if (!features.ok()) return FPM_E_NO_MEMORY;
  // The encoder below takes the same state that the extraction ran with, so both calls must stay
  // paired.
  engine::ExtractorState state;
  if (!engine::ExtractFeatures(state, w, h, working.rowTable(), 100, features.set, features.global, kTemplateBudget,
                               engine::kQualityMode))
    return FPM_E_TOO_FEW_MINUTIAE;
  // The encoder writes into a buffer of the largest size, which is then cut to the length it
  // returns. A length of 0 means that nothing was encoded and is reported like a failed
  // extraction.
  bytes.assign(engine::kMaxTemplateSize, 0);
  const std::size_t length =
      engine::EncodeCompactTemplate(state, *features.set, features.global->ridgeDensity, bytes.data(), bytes.size());
  if (length == 0) return FPM_E_TOO_FEW_MINUTIAE;
  bytes.resize(length);
  return FPM_OK;
}

// The gallery as stored and turned by 180 degrees against a prepared probe; the better score.
int BestOfBothTurns(engine::MatchWorkspace& workspace, const fpm_template& gallery) {
  // Filled by both calls but not read; only the returned scores count here.
  engine::MatchResult result;
  const auto& params = engine::kDefaultMatchParameters;
  // PrepareProbe must have run on this workspace before, since both calls match against the probe
  // held in it.
  const int best = engine::MatchPreparedProbe(*gallery.features.set, workspace, params, result);
  const int turned = engine::MatchPreparedProbe(*gallery.turned.set, workspace, params, result);
  return turned > best ? turned : best;
}

// Keeps exceptions from crossing the C interface. Running out of memory gets its own status, and
// whatever else is thrown becomes FPM_E_ARGUMENT.
template <typename F>
fpm_status Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return FPM_E_NO_MEMORY;
  } catch (...) {
    return FPM_E_ARGUMENT;
  }
}

}  // namespace

extern "C" {

const char* fpm_version(void) {
  return "1.0";
}

const char* fpm_status_text(fpm_status status) {
  switch (status) {
    case FPM_OK:
      return "ok";
    case FPM_E_ARGUMENT:
      return "invalid argument";
    case FPM_E_NO_MEMORY:
      return "out of memory";
    case FPM_E_IMAGE_SIZE:
      // The figures are plain text and do not follow the engine's constants when those change.
      return "image size outside 34..1024 pixels at 550 ppi";
    case FPM_E_LOW_CONTRAST:
      return "low contrast";
    case FPM_E_TOO_FEW_MINUTIAE:
      return "fewer than 12 minutiae";
    case FPM_E_BAD_TEMPLATE:
      return "not a valid template";
    case FPM_E_BUFFER_TOO_SMALL:
      return "buffer too small";
  }
  // Reached by a value without a case above, such as an integer cast to fpm_status.
  return "unknown status";
}

fpm_status fpm_template_from_image(const uint8_t* pixels, int width, int height, int stride, int ppi,
                                   fpm_template** out) {
  // Cleared before the argument check, so that the caller finds null after a failure of either
  // kind.
  if (out) *out = nullptr;
  // A stride equal to the width means rows without padding; smaller and negative strides are
  // refused. 100 and 2000 ppi are both accepted.
  if (!pixels || !out || width <= 0 || height <= 0 || stride < width || ppi < 100 || ppi > 2000) return FPM_E_ARGUMENT;
  return Guarded([&] {
    auto tpl = std::make_unique<fpm_template>();
    const fpm_status status = Extract(pixels, width, height, stride, ppi, tpl->bytes);
    if (status != FPM_OK) return status;
    return Finish(std::move(tpl), out);
  });
}

fpm_status fpm_template_serialize(const fpm_template* tpl, uint8_t* buffer, size_t capacity, size_t* size) {
  if (!tpl || !size) return FPM_E_ARGUMENT;
  *size = tpl->bytes.size();
  // A null buffer asks for the size alone. The size is also set when the buffer is too small, so
  // the caller can allocate and call again.
  if (!buffer) return FPM_OK;
  if (capacity < tpl->bytes.size()) return FPM_E_BUFFER_TOO_SMALL;
  std::memcpy(buffer, tpl->bytes.data(), tpl->bytes.size());
  return FPM_OK;
}

fpm_status fpm_template_load(const uint8_t* data, size_t size, fpm_template** out) {
  if (out) *out = nullptr;
  if (!data || !out) return FPM_E_ARGUMENT;
  // Checked before the copy, so an oversized input does not cause a large allocation.
  if (size == 0 || size > engine::kMaxTemplateSize) return FPM_E_BAD_TEMPLATE;
  return Guarded([&] {
    auto tpl = std::make_unique<fpm_template>();
    // The template keeps its own copy, so the caller may release data after the call.
    tpl->bytes.assign(data, data + size);
    return Finish(std::move(tpl), out);
  });
}

int fpm_template_minutiae(const fpm_template* tpl) {
  return tpl ? tpl->features.set->count : 0;
}

// Deleting null does nothing. Otherwise both feature pairs are freed by their destructors.
void fpm_template_free(fpm_template* tpl) {
  delete tpl;
}

fpm_status fpm_compare(const fpm_template* probe, const fpm_template* gallery, int* score) {
  if (score) *score = 0;
  if (!probe || !gallery || !score) return FPM_E_ARGUMENT;
  return Guarded([&] {
    // One workspace per thread, so that concurrent callers never share one.
    thread_local engine::MatchWorkspacePtr workspace{engine::AllocateMatchWorkspace()};
    if (!workspace) return FPM_E_NO_MEMORY;
    // The workspace outlives the call and may still hold the probe of an earlier comparison on
    // this thread, so the probe is prepared each time. For one probe against many templates,
    // fpm_probe_prepare does this step once.
    engine::PrepareProbe(*probe->features.set, *workspace, engine::kDefaultMatchParameters);
    *score = BestOfBothTurns(*workspace, *gallery);
    return FPM_OK;
  });
}

fpm_status fpm_probe_prepare(const fpm_template* tpl, fpm_probe** out) {
  if (out) *out = nullptr;
  if (!tpl || !out) return FPM_E_ARGUMENT;
  return Guarded([&] {
    auto probe = std::make_unique<fpm_probe>();
    if (!probe->workspace || !probe->probe.ok()) return FPM_E_NO_MEMORY;
    engine::CopyFeatureSet(*tpl->features.set, *probe->probe.set);
    engine::PrepareProbe(*probe->probe.set, *probe->workspace, engine::kDefaultMatchParameters);
    *out = probe.release();
    return FPM_OK;
  });
}

// Matches in the workspace inside the probe, not in one per thread, so two threads must not use
// the same fpm_probe at once.
fpm_status fpm_probe_compare(fpm_probe* probe, const fpm_template* gallery, int* score) {
  if (score) *score = 0;
  if (!probe || !gallery || !score) return FPM_E_ARGUMENT;
  return Guarded([&] {
    *score = BestOfBothTurns(*probe->workspace, *gallery);
    return FPM_OK;
  });
}

void fpm_probe_free(fpm_probe* probe) {
  delete probe;
}

}  // extern "C"

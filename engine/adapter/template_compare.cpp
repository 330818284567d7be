#include "engine/adapter/template_compare.h"

#include "engine/match/matcher.h"
#include "engine/template/compact_template.h"
#include "engine/template/enrollment_template.h"

namespace engine {
namespace {

bool DecodeInto(const TemplateEntry& entry, FeaturePair& pair) {
  return _AdapterEnsureFeatures(pair) && DecodeTemplateEntry(entry, *pair.features, *pair.global);
}

}  // namespace

bool _AdapterCurrentUsable(const EngineContext& context) {
  return context.current.held() && context.current.features->count >= kFewestUsableMinutiae;
}

bool ValidateStoredTemplate(const std::uint8_t* data, std::size_t size) {
  return TemplateEntries(data, size).usable();
}

HRESULT _AdapterCompareTemplateToCurrentFeatureSet(EngineContext& context, const std::uint8_t* data, std::size_t size,
                                                   bool& match, WINBIO_REJECT_DETAIL* rejectDetail,
                                                   bool& probePrepared) {
  match = false;
  if (!_AdapterCurrentUsable(context)) {
    if (rejectDetail != nullptr) *rejectDetail = kEngineRejectDetail;
    return WINBIO_E_BAD_CAPTURE;
  }
  const TemplateEntries entries(data, size);
  if (!entries.usable()) return WINBIO_E_DATABASE_CORRUPTED;
  if (!_AdapterEnsureFeatures(context.altFeatures)) return E_OUTOFMEMORY;
  const int threshold = MatchThreshold(context.securityLevel);
  MatchWorkspace& workspace = *context.workspace;
  if (!probePrepared) {
    PrepareProbe(*context.current.features, workspace, context.matchParameters);
    probePrepared = true;
  }
  MatchResult result;
  for (const TemplateEntry entry : entries) {
    if (!DecodeInto(entry, context.templateFeatures)) break;
    if (PreparedProbeReaches(*context.templateFeatures.features, workspace, context.matchParameters, threshold,
                             result)) {
      match = true;
      break;
    }
    RotateFeatureSet180(*context.altFeatures.features, *context.templateFeatures.features);
    if (PreparedProbeReaches(*context.altFeatures.features, workspace, context.matchParameters, threshold, result)) {
      match = true;
      break;
    }
  }
  return S_OK;
}

HRESULT _AdapterCompareTemplateToEnrollmentTemplate(EngineContext& context, const std::uint8_t* data, std::size_t size,
                                                    bool& duplicate) {
  duplicate = false;
  const std::uint8_t* enrolled = context.enrollmentTemplate.data();
  const std::size_t enrolledSize = context.enrollmentTemplate.size();
  const TemplateEntries enrolledEntries(enrolled, enrolledSize);
  const TemplateEntries storedEntries(data, size);
  if (!enrolledEntries.usable() || !_AdapterCurrentUsable(context)) return WINBIO_E_BAD_CAPTURE;
  // A damaged stored record is passed over and counted, as identification does: one
  // such record must not refuse every later enrollment.
  if (!storedEntries.usable()) {
    ++context.skippedRecords;
    return S_OK;
  }
  const int threshold = MatchThreshold(context.securityLevel);
  MatchWorkspace& workspace = *context.workspace;
  MatchResult result;
  for (const TemplateEntry probe : enrolledEntries) {
    if (!DecodeInto(probe, context.templateFeatures)) break;
    PrepareProbe(*context.templateFeatures.features, workspace, context.matchParameters);
    for (const TemplateEntry stored : storedEntries) {
      if (!DecodeInto(stored, context.altFeatures)) break;
      if (PreparedProbeReaches(*context.altFeatures.features, workspace, context.matchParameters, threshold, result)) {
        duplicate = true;
        return S_OK;
      }
    }
  }
  return S_OK;
}

}  // namespace engine

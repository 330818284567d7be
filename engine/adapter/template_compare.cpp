#include "engine/adapter/template_compare.h"

#include "engine/match/matcher.h"
#include "engine/template/compact_template.h"
#include "engine/template/enrollment_template.h"

namespace engine {
namespace {

std::uint32_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}

bool CurrentUsable(const EngineContext& context) {
  return context.current.held() && context.current.features->count >= kFewestUsableMinutiae;
}

bool ExtractEntry(const std::uint8_t* data, std::size_t size, int index, FeaturePair& pair) {
  return _AdapterExtractSubTemplate(data, size, index, &pair.features, &pair.global) && pair.held();
}

}  // namespace

bool ValidateStoredTemplate(const std::uint8_t* data, std::size_t size) {
  if (!IsUsableEnrollmentTemplate(data, size)) return false;
  const int count = data[5];
  std::size_t offset = kEnrollmentHeaderLength;
  for (int i = 0; i < count; ++i) {
    if (size - offset < 2) return false;
    const std::size_t length = Le16(data + offset);
    offset += 2;
    if (length == 0 || length > size - offset) return false;
    if (!ValidateCompactTemplate(data + offset, length)) return false;
    offset += length;
  }
  return true;
}

HRESULT _AdapterCompareTemplateToCurrentFeatureSet(EngineContext& context, const std::uint8_t* data, std::size_t size,
                                                   bool& match, WINBIO_REJECT_DETAIL* rejectDetail,
                                                   bool& probePrepared) {
  match = false;
  if (size < kEnrollmentHeaderLength || !context.current.held() || !ValidateStoredTemplate(data, size) ||
      !CurrentUsable(context)) {
    if (rejectDetail != nullptr) *rejectDetail = kEngineRejectDetail;
    return WINBIO_E_BAD_CAPTURE;
  }
  if (!_AdapterEnsureFeatures(context.altFeatures)) return E_OUTOFMEMORY;
  const int threshold = MatchThreshold(context.securityLevel);
  MatchWorkspace& workspace = *context.workspace;
  if (!probePrepared) {
    PrepareProbe(*context.current.features, workspace, context.matchParameters);
    probePrepared = true;
  }
  MatchResult result;
  for (int i = 0; ExtractEntry(data, size, i, context.templateFeatures); ++i) {
    if (MatchPreparedProbe(*context.templateFeatures.features, workspace, context.matchParameters, result) >=
        threshold) {
      match = true;
      break;
    }
    RotateFeatureSet180(*context.altFeatures.features, *context.templateFeatures.features);
    if (MatchPreparedProbe(*context.altFeatures.features, workspace, context.matchParameters, result) >= threshold) {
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
  if (!ValidateStoredTemplate(enrolled, enrolledSize) || !ValidateStoredTemplate(data, size) ||
      !CurrentUsable(context)) {
    return WINBIO_E_BAD_CAPTURE;
  }
  const int threshold = MatchThreshold(context.securityLevel);
  MatchWorkspace& workspace = *context.workspace;
  MatchResult result;
  for (int i = 0; ExtractEntry(enrolled, enrolledSize, i, context.templateFeatures); ++i) {
    PrepareProbe(*context.templateFeatures.features, workspace, context.matchParameters);
    for (int j = 0; ExtractEntry(data, size, j, context.altFeatures); ++j) {
      if (MatchPreparedProbe(*context.altFeatures.features, workspace, context.matchParameters, result) >= threshold) {
        duplicate = true;
        return S_OK;
      }
    }
  }
  return S_OK;
}

}  // namespace engine

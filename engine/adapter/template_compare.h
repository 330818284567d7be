// Comparisons of stored templates with the current sample and with the enrollment in
// progress. Stored templates are validated as a whole before any entry is decoded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/adapter/engine_context.h"

namespace engine {

inline constexpr int kFewestUsableMinutiae = 4;

// The current features exist and hold at least 4 minutiae.
bool _AdapterCurrentUsable(const EngineContext& context);

// A usable header (byte 4 = 0, at least one entry, format code 2001) whose every entry lies
// inside the size, is not empty and passes ValidateCompactTemplate.
bool ValidateStoredTemplate(const std::uint8_t* data, std::size_t size);

// Compares each entry of the template with the current features, as stored and turned by
// 180 degrees; the first comparison at or above the threshold sets match. The current
// features are prepared as the matcher's probe once: probePrepared says whether that has
// happened already in this operation (and nothing else used the matcher since).
// WINBIO_E_BAD_CAPTURE (reject detail 12) when the current features are missing or hold
// fewer than 4 minutiae; WINBIO_E_DATABASE_CORRUPTED when the template is not usable.
HRESULT _AdapterCompareTemplateToCurrentFeatureSet(EngineContext& context, const std::uint8_t* data, std::size_t size,
                                                   bool& match, WINBIO_REJECT_DETAIL* rejectDetail,
                                                   bool& probePrepared);

// Compares every entry of the enrollment template with every entry of a stored template
// (no half turn); duplicate is set by the first comparison at or above the threshold.
// WINBIO_E_BAD_CAPTURE when either template is not usable or the current features are
// missing or hold fewer than 4 minutiae.
HRESULT _AdapterCompareTemplateToEnrollmentTemplate(EngineContext& context, const std::uint8_t* data, std::size_t size,
                                                    bool& duplicate);

}  // namespace engine

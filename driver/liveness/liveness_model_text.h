// The model text and key material built into the driver. The definitions are
// generated at build time from the model file and key file named by the build
// settings FP_LIVENESS_MODEL and FP_LIVENESS_KEY.
#pragma once

#include <cstddef>
#include <cstdint>

namespace driver {

extern const char* const kLivenessModelStrings[];
extern const std::size_t kLivenessModelStringCount;
extern const std::uint8_t kLivenessModelKey[16];
extern const std::uint8_t kLivenessModelCounter[16];

}  // namespace driver

// Evaluation of the fake-finger network: convolutions without bias, rectifiers and
// max pooling over float planes.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/liveness/liveness_model.h"

namespace driver {

// The plane-data bound of a network: planes x width x height of any layer's output
// may not exceed 64 planes of the input size.
inline constexpr std::int64_t kMaxPlanesPerInputPixel = 64;

// Adds to `out` (no planes of W x H) the correlation of the ni input planes with the
// kh x kw kernels weights[((r * kw + c) * ni + i) * no + o], stride 1, zero outside the
// plane, the kernel centred on (kh / 2, kw / 2).
void AccumulateConvolution(const float* weights, int kh, int kw, int ni, int no, const float* in, int W, int H,
                           float* out);

// Runs every layer of `model` over the one input plane of width x height samples
// (row after row). On return `planes` holds the final planes, plane after plane, and
// width and height the size of one final plane. Returns false (planes empty) when the
// network does not fit its input: a convolution whose input planes differ from the
// planes at hand, planes beyond the bound above, or a final plane of no samples.
bool EvaluateNetwork(const std::vector<float>& input, std::int32_t& width, std::int32_t& height,
                     const LivenessModel& model, std::vector<float>& planes);

}  // namespace driver

// Small fake-finger models for the tests, built layer by layer.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/liveness/liveness_model.h"

namespace livenesstest {

// The weight count is not checked against the dimensions, so a test can build a layer that the
// network has to refuse.
inline driver::NetLayer Convolution(int kh, int kw, int in, int out, std::vector<float> weights, int stride = 1) {
  driver::NetLayer l;
  l.kind = 0;
  l.kernelHeight = kh;
  l.kernelWidth = kw;
  l.inputPlanes = in;
  l.outputPlanes = out;
  l.strideY = l.strideX = stride;
  l.floatWeights = std::move(weights);
  return l;
}

// A layer without weights. For pooling the stride is also the window size, since the kernel stays
// 1 x 1.
inline driver::NetLayer Plain(std::uint8_t kind, int planes, int stride) {
  driver::NetLayer l;
  l.kind = kind;
  l.kernelHeight = l.kernelWidth = 1;
  l.inputPlanes = l.outputPlanes = planes;
  l.strideY = l.strideX = stride;
  return l;
}

inline driver::LivenessModel Model(std::vector<driver::NetLayer> layers) {
  driver::LivenessModel m;
  m.type = 7;
  m.layers = std::move(layers);
  // Counted from the member, because the parameter has already been moved from.
  m.layerCount = static_cast<std::int32_t>(m.layers.size());
  return m;
}

inline driver::ModelKey TestKey() {
  driver::ModelKey k;
  for (int i = 0; i < 16; ++i) {
    k.key[i] = static_cast<std::uint8_t>('a' + i);
    k.counter[i] = static_cast<std::uint8_t>(0x10 * i + 1);
  }
  // Overwrites the last letter, leaving fifteen characters followed by a zero byte.
  k.key[15] = 0;
  return k;
}

}  // namespace livenesstest

// A small trainable fake-finger network of the layer kinds the driver evaluates:
// convolutions without bias, rectifiers and 2 x 2 max pooling, ending in one plane whose
// mean m gives the driver's score 50 x (m + 1). Trained by back-propagation with Adam.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/liveness/liveness_model.h"

namespace liveness {

// One input: the plane the driver builds from a frame (1 - pixel / 255), row after row.
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<float> values;
};

struct TrainLayer {
  driver::LayerKind kind = driver::LayerKind::kConvolution;
  int kernel = 0;              // convolution: kernel height = width
  int inputs = 0;              // planes in
  int outputs = 0;             // planes out
  std::vector<float> weights;  // convolution: [((r * k + c) * inputs + i) * outputs + o], as the model stores them
};

// Per-sample working state of one forward pass, kept for the backward pass.
struct Activations {
  std::vector<std::vector<float>> values;  // values[l]: input of layer l; values.back(): final planes
  std::vector<int> widths, heights, planes;
};

class TrainNet {
 public:
  // convolution k x k (c0 planes), rectifier, pooling, ... for each entry of `channels`,
  // then a final k x k convolution to one plane. Weights drawn from `seed`.
  TrainNet(const std::vector<int>& channels, int kernel, std::uint64_t seed);
  // The layers of an existing model (convolutions with float weights, rectifiers, 2 x 2 pooling).
  static bool FromModel(const driver::LivenessModel& model, TrainNet& net);

  // Mean of the final plane.
  double Forward(const Plane& input, Activations& acts) const;
  // Adds the gradient of the loss for this sample (dLoss / dMean = dmean) to `grads`.
  void Backward(const Activations& acts, double dmean, std::vector<std::vector<float>>& grads) const;
  std::vector<std::vector<float>> ZeroGradients() const;
  // One Adam step with the summed gradients of a batch of `count` samples.
  void Step(const std::vector<std::vector<float>>& grads, int count, double rate);

  driver::LivenessModel Export(const std::string& name) const;
  std::size_t WeightCount() const;
  const std::vector<TrainLayer>& layers() const { return layers_; }

 private:
  std::vector<TrainLayer> layers_;
  std::vector<std::vector<float>> m1_, m2_;  // Adam moments per layer
  long steps_ = 0;
};

// The score the driver gives for a final-plane mean.
inline double ScoreOfMean(double mean) {
  return (mean + 1.0) * 50.0;
}

}  // namespace liveness

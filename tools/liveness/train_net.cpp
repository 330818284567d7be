/*
 * Holds the network's forward pass, its hand-written gradients, the Adam update and the conversion
 * to and from the driver's model. Forward stores the input of every layer in Activations, and
 * Backward walks the same layers in reverse using those stored values, so it must follow a Forward
 * with the same activations and unchanged weights. Backward adds into gradients that ZeroGradients
 * shaped, which lets a batch add up before Step divides by its size. Gradients and moments are
 * indexed by layer, with empty entries for layers that have no weights.
 */
#include "tools/liveness/train_net.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "driver/liveness/liveness_network.h"

namespace liveness {

namespace {

using driver::LayerKind;

// Gradient of the input: every kernel tap spreads the output gradient back over the
// shifted row segment it read.
void ConvolutionInputGradient(const TrainLayer& l, const float* dout, int W, int H, float* din) {
  const int k = l.kernel, ni = l.inputs, no = l.outputs;
  const std::size_t planeSize = std::size_t(W) * H;
  for (int o = 0; o < no; ++o) {
    const float* gp = dout + std::size_t(o) * planeSize;
    for (int i = 0; i < ni; ++i) {
      float* dp = din + std::size_t(i) * planeSize;
      for (int r = 0; r < k; ++r) {
        // Output row y reads input row y + dy, and the bounds keep both inside the plane. With k =
        // 3 and r = 0, dy is -1 and y runs from 1 to H - 1; taps that fall off the edge contribute
        // nothing.
        const int dy = r - k / 2;
        const int y0 = std::max(0, -dy), y1 = std::min(H, H - dy);
        for (int c = 0; c < k; ++c) {
          // Weights are stored with the output plane varying fastest. For 2 inputs and 4 outputs
          // with k = 3, the tap r = 1, c = 2, i = 1, o = 3 sits at (5 * 2 + 1) * 4 + 3 = 47.
          const float w = l.weights[(std::size_t(r * k + c) * ni + i) * no + o];
          const int dx = c - k / 2;
          const int x0 = std::max(0, -dx), x1 = std::min(W, W - dx);
          for (int y = y0; y < y1; ++y) {
            float* __restrict dst = dp + std::size_t(y + dy) * W + dx;
            const float* __restrict src = gp + std::size_t(y) * W;
            // Adds rather than assigns, because many taps and output planes read the same input
            // sample; the caller must hand in a zeroed din.
            for (int x = x0; x < x1; ++x) dst[x] += w * src[x];
          }
        }
      }
    }
  }
}

// Gradient of the weights: one dot product of output gradient and shifted input per tap.
void ConvolutionWeightGradient(const TrainLayer& l, const float* in, const float* dout, int W, int H, float* dw) {
  const int k = l.kernel, ni = l.inputs, no = l.outputs;
  const std::size_t planeSize = std::size_t(W) * H;
  for (int o = 0; o < no; ++o) {
    const float* gp = dout + std::size_t(o) * planeSize;
    for (int i = 0; i < ni; ++i) {
      const float* ip = in + std::size_t(i) * planeSize;
      for (int r = 0; r < k; ++r) {
        const int dy = r - k / 2;
        const int y0 = std::max(0, -dy), y1 = std::min(H, H - dy);
        for (int c = 0; c < k; ++c) {
          const int dx = c - k / 2;
          const int x0 = std::max(0, -dx), x1 = std::min(W, W - dx);
          float sum = 0;
          for (int y = y0; y < y1; ++y) {
            const float* a = gp + std::size_t(y) * W;
            const float* b = ip + std::size_t(y + dy) * W + dx;
            for (int x = x0; x < x1; ++x) sum += a[x] * b[x];
          }
          // Adds to what is there, so the samples of a batch accumulate in one buffer.
          dw[(std::size_t(r * k + c) * ni + i) * no + o] += sum;
        }
      }
    }
  }
}

}  // namespace

TrainNet::TrainNet(const std::vector<int>& channels, int kernel, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  int planes = 1;
  auto conv = [&](int outputs, double gain) {
    TrainLayer l;
    l.kind = LayerKind::kConvolution;
    l.kernel = kernel;
    l.inputs = planes;
    l.outputs = outputs;
    // The spread shrinks with the number of inputs to each output, which keeps signal size steady
    // through the rectifiers. A 3 x 3 kernel on one plane with gain 1 gets sqrt(2 / 9), about
    // 0.47.
    std::normal_distribution<float> draw(0.0f, float(gain * std::sqrt(2.0 / (kernel * kernel * planes))));
    l.weights.resize(std::size_t(kernel) * kernel * planes * outputs);
    for (float& w : l.weights) w = draw(rng);
    layers_.push_back(std::move(l));
    // The next layer added takes its input count from here, so layers must be appended in
    // evaluation order.
    planes = outputs;
  };
  auto plain = [&](LayerKind kind) {
    TrainLayer l;
    l.kind = kind;
    l.inputs = l.outputs = planes;
    layers_.push_back(std::move(l));
  };
  for (int c : channels) {
    conv(c, 1.0);
    plain(LayerKind::kRectifier);
    plain(LayerKind::kMaxPooling);
  }
  // The small gain starts the final mean close to 0, that is a score near 50, instead of far out
  // on one side.
  conv(1, 0.1);
  for (const TrainLayer& l : layers_) {
    m1_.emplace_back(l.weights.size(), 0.0f);
    m2_.emplace_back(l.weights.size(), 0.0f);
  }
}

// Accepts only layers that Forward can reproduce and checks that plane counts chain from a single
// input plane. The old layers are dropped first, so after a false return net holds just the layers
// accepted before the failure and should not be used.
bool TrainNet::FromModel(const driver::LivenessModel& model, TrainNet& net) {
  net.layers_.clear();
  int planes = 1;
  for (const driver::NetLayer& n : model.layers) {
    TrainLayer l;
    l.kind = LayerKind(n.kind);
    l.inputs = l.outputs = planes;
    if (l.kind == LayerKind::kConvolution) {
      // Float weights are required because they are the only ones copied. Strides of 0 and 1 both
      // pass as no stride.
      if (n.floatWeights.empty() || n.kernelHeight != n.kernelWidth || n.inputPlanes != planes || n.strideX > 1 ||
          n.strideY > 1)
        return false;
      l.kernel = n.kernelHeight;
      l.outputs = planes = n.outputPlanes;
      l.weights = n.floatWeights;
    } else if (l.kind == LayerKind::kMaxPooling) {
      if (n.strideX != 2 || n.strideY != 2) return false;
    } else if (l.kind != LayerKind::kRectifier || n.strideX > 1 || n.strideY > 1) {
      return false;
    }
    net.layers_.push_back(std::move(l));
  }
  net.m1_.clear();
  net.m2_.clear();
  for (const TrainLayer& l : net.layers_) {
    net.m1_.emplace_back(l.weights.size(), 0.0f);
    net.m2_.emplace_back(l.weights.size(), 0.0f);
  }
  return !net.layers_.empty() && planes >= 1;
}

double TrainNet::Forward(const Plane& input, Activations& acts) const {
  // Sized before the loop, so the references to one layer's input and output stay valid while the
  // layer runs.
  acts.values.resize(layers_.size() + 1);
  acts.widths.assign(1, input.width);
  acts.heights.assign(1, input.height);
  acts.planes.assign(1, 1);
  acts.values[0] = input.values;
  for (std::size_t li = 0; li < layers_.size(); ++li) {
    const TrainLayer& l = layers_[li];
    const int W = acts.widths[li], H = acts.heights[li], P = acts.planes[li];
    const std::vector<float>& in = acts.values[li];
    std::vector<float>& out = acts.values[li + 1];
    int ow = W, oh = H, op = P;
    switch (l.kind) {
      case LayerKind::kConvolution:
        op = l.outputs;
        // The convolution adds into its output, so the buffer has to be cleared even when acts is
        // reused from another sample.
        out.assign(std::size_t(W) * H * op, 0.0f);
        driver::AccumulateConvolution(l.weights.data(), l.kernel, l.kernel, l.inputs, l.outputs, in.data(), W, H,
                                      out.data());
        break;
      case LayerKind::kRectifier:
        out.resize(in.size());
        for (std::size_t k = 0; k < in.size(); ++k) out[k] = std::max(0.0f, in[k]);
        break;
      case LayerKind::kMaxPooling:
        // An odd last row or column is dropped: a width of 5 gives 2, and column 4 is never read.
        ow = W / 2, oh = H / 2;
        out.assign(std::size_t(ow) * oh * P, 0.0f);
        for (int p = 0; p < P; ++p)
          for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
              const float* a = in.data() + (std::size_t(p) * H + 2 * y) * W + 2 * x;
              out[(std::size_t(p) * oh + y) * ow + x] = std::max(std::max(a[0], a[1]), std::max(a[W], a[W + 1]));
            }
        break;
    }
    acts.widths.push_back(ow);
    acts.heights.push_back(oh);
    acts.planes.push_back(op);
  }
  const std::vector<float>& last = acts.values.back();
  // Counts a single plane, so only the first final plane enters the mean. If pooling has shrunk
  // the planes to nothing, n is 0 and the result is 0.
  const std::size_t n = std::size_t(acts.widths.back()) * acts.heights.back();
  double sum = 0;
  for (std::size_t k = 0; k < n; ++k) sum += last[k];
  return n ? sum / double(n) : 0.0;
}

std::vector<std::vector<float>> TrainNet::ZeroGradients() const {
  std::vector<std::vector<float>> g;
  for (const TrainLayer& l : layers_) g.emplace_back(l.weights.size(), 0.0f);
  return g;
}

void TrainNet::Backward(const Activations& acts, double dmean, std::vector<std::vector<float>>& grads) const {
  const std::size_t L = layers_.size();
  const std::size_t n = std::size_t(acts.widths[L]) * acts.heights[L];
  std::vector<float> dout(acts.values[L].size(), 0.0f), din;
  // The mean weighs each of the n samples by 1 / n, so each gets that share of the slope: dmean
  // -0.6 over 100 samples gives -0.006 apiece.
  for (std::size_t k = 0; k < n; ++k) dout[k] = float(dmean / double(n));  // only the first plane counts
  // The decrement sits in the test because li is unsigned; the body sees L - 1 down to 0.
  for (std::size_t li = L; li-- > 0;) {
    const TrainLayer& l = layers_[li];
    const int W = acts.widths[li], H = acts.heights[li], P = acts.planes[li];
    const std::vector<float>& in = acts.values[li];
    din.assign(in.size(), 0.0f);
    switch (l.kind) {
      case LayerKind::kConvolution:
        ConvolutionWeightGradient(l, in.data(), dout.data(), W, H, grads[li].data());
        // Nothing trainable lies before the first layer, so its input gradient is not computed.
        if (li > 0) ConvolutionInputGradient(l, dout.data(), W, H, din.data());
        break;
      case LayerKind::kRectifier:
        // An input of exactly 0 passes no gradient, the same as a negative one.
        for (std::size_t k = 0; k < in.size(); ++k) din[k] = in[k] > 0.0f ? dout[k] : 0.0f;
        break;
      case LayerKind::kMaxPooling: {
        // Samples in a dropped odd row or column reached no output, so their gradient stays at the
        // zero set above.
        const int ow = W / 2, oh = H / 2;
        for (int p = 0; p < P; ++p)
          for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
              // The first largest sample of the window took the maximum.
              const std::size_t base = (std::size_t(p) * H + 2 * y) * W + 2 * x;
              const std::size_t cand[4] = {base, base + 1, base + std::size_t(W), base + std::size_t(W) + 1};
              std::size_t best = cand[0];
              for (std::size_t c : cand)
                if (in[c] > in[best]) best = c;
              din[best] += dout[(std::size_t(p) * oh + y) * ow + x];
            }
        break;
      }
    }
    // The gradient at this layer's input is the output gradient of the layer before it; swapping
    // also reuses both buffers.
    std::swap(din, dout);
  }
}

void TrainNet::Step(const std::vector<std::vector<float>>& grads, int count, double rate) {
  constexpr double kBeta1 = 0.9, kBeta2 = 0.999, kEps = 1e-8;
  // Must come before the corrections: with a count of 0 both would be 0 and the update would
  // divide by them.
  ++steps_;
  const double c1 = 1.0 - std::pow(kBeta1, double(steps_)), c2 = 1.0 - std::pow(kBeta2, double(steps_));
  for (std::size_t li = 0; li < layers_.size(); ++li) {
    std::vector<float>& w = layers_[li].weights;
    for (std::size_t k = 0; k < w.size(); ++k) {
      // Turns the batch sum into a mean, so the moments don't depend on batch size.
      const double g = grads[li][k] / double(count);
      m1_[li][k] = float(kBeta1 * m1_[li][k] + (1 - kBeta1) * g);
      m2_[li][k] = float(kBeta2 * m2_[li][k] + (1 - kBeta2) * g * g);
      // Dividing by c1 and c2 undoes the pull of moments that began at 0. On the first step m1 is
      // 0.1 g and c1 is 0.1, giving back g, so each weight moves by about rate against the sign of
      // its gradient. kEps keeps a weight with no gradient so far from dividing 0 by 0.
      w[k] -= float(rate * (m1_[li][k] / c1) / (std::sqrt(m2_[li][k] / c2) + kEps));
    }
  }
}

// Copies the weights in their existing order, so the result is independent of later training
// steps. FromModel accepts the layers written here, but the Adam moments are not carried over.
driver::LivenessModel TrainNet::Export(const std::string& name) const {
  driver::LivenessModel model;
  model.type = 7;
  model.name = name;
  for (const TrainLayer& l : layers_) {
    driver::NetLayer n;
    n.kind = std::uint8_t(l.kind);
    n.inputPlanes = l.inputs;
    n.outputPlanes = l.outputs;
    // Pooling is marked by a stride of 2, which FromModel checks; other layers get 1.
    n.strideX = n.strideY = l.kind == LayerKind::kMaxPooling ? 2 : 1;
    n.kernelHeight = n.kernelWidth = l.kind == LayerKind::kConvolution ? l.kernel : 1;
    if (l.kind == LayerKind::kConvolution) n.floatWeights = l.weights;
    model.layers.push_back(std::move(n));
  }
  model.layerCount = std::int32_t(model.layers.size());
  return model;
}

std::size_t TrainNet::WeightCount() const {
  std::size_t n = 0;
  // Rectifiers and pooling hold no weights and add 0.
  for (const TrainLayer& l : layers_) n += l.weights.size();
  return n;
}

}  // namespace liveness

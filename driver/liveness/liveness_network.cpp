/*
 * Evaluates a layered network by passing two buffers back and forth: each layer reads the planes
 * left by the one before it and writes a fresh set. A first pass works out shapes only, so a model
 * that does not fit is refused before any sample is computed, and the layer routines index by
 * those shapes without repeating the checks. Convolutions of stride 1 go through a row-wise
 * accumulation, larger strides through a sum per output sample. Both add to their output, which
 * therefore has to be zeroed beforehand.
 */
#include "driver/liveness/liveness_network.h"

#include <algorithm>

namespace driver {

namespace {

// Planes lie one after another, each row by row: sample (p, y, x) is at (p * height + y) * width +
// x.
struct Shape {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t planes = 0;
  std::size_t size() const { return std::size_t(width) * std::size_t(height) * std::size_t(planes); }
};

// Zero and negative strides count as 1, which also keeps NextShape from dividing by zero.
std::int32_t Stride(std::int32_t s) {
  return s < 1 ? 1 : s;
}

// The output shape of one layer, or false when the layer does not fit its input.
bool NextShape(const NetLayer& layer, const Shape& in, std::int64_t limit, Shape& out) {
  out = in;
  // The division drops a partial last step: width 17 at stride 2 gives 8. Pooling relies on this,
  // as its last window then ends at column 7 * 2 + 1 = 15, inside the row.
  out.width = in.width / Stride(layer.strideX);
  out.height = in.height / Stride(layer.strideY);
  // A convolution without weights skips this check, keeps its plane count and yields zeros.
  if (layer.kind == std::uint8_t(LayerKind::kConvolution) &&
      (!layer.floatWeights.empty() || !layer.intWeights.empty())) {
    // The stored weights must match exactly: a 3 x 3 kernel from 1 to 8 planes needs 72.
    const std::size_t count =
        std::size_t(layer.kernelHeight) * layer.kernelWidth * layer.inputPlanes * layer.outputPlanes;
    const std::size_t stored = layer.floatWeights.empty() ? layer.intWeights.size() : layer.floatWeights.size();
    if (layer.inputPlanes != in.planes || count == 0 || stored != count) return false;
    out.planes = layer.outputPlanes;
  }
  // An output of no samples passes here. A side that has become 0 stays 0 through later layers, so
  // the test after the shape pass in EvaluateNetwork catches it.
  return std::int64_t(out.size()) <= limit;
}

// Kernel weights as floats: weights[((r * kw + c) * in + i) * out + o].
std::vector<float> KernelWeights(const NetLayer& layer) {
  // Float weights win when both kinds are present, the same choice NextShape makes when it counts
  // them.
  if (!layer.floatWeights.empty()) return layer.floatWeights;
  std::vector<float> w(layer.intWeights.size());
  // Fixed point with 14 fraction bits: 16384 is 1.0 and -8192 is -0.5.
  for (std::size_t k = 0; k < w.size(); ++k) w[k] = float(layer.intWeights[k]) / 16384.0f;
  return w;
}

void ConvolveDense(const NetLayer& layer, const float* in, const Shape& is, float* out) {
  const std::vector<float> w = KernelWeights(layer);
  AccumulateConvolution(w.data(), layer.kernelHeight, layer.kernelWidth, layer.inputPlanes, layer.outputPlanes, in,
                        is.width, is.height, out);
}

// Any stride: samples at rows 0, sy, ... and columns 0, sx, ..., as many as the output holds.
void ConvolveStrided(const NetLayer& layer, const float* in, const Shape& is, const Shape& os, float* out) {
  const std::vector<float> w = KernelWeights(layer);
  const int kh = layer.kernelHeight, kw = layer.kernelWidth, ni = layer.inputPlanes, no = layer.outputPlanes;
  const int sy = Stride(layer.strideY), sx = Stride(layer.strideX);
  const std::size_t inPlane = std::size_t(is.width) * is.height, outPlane = std::size_t(os.width) * os.height;
  for (int o = 0; o < no; ++o) {
    for (int i = 0; i < ni; ++i) {
      const float* ip = in + std::size_t(i) * inPlane;
      for (int oy = 0; oy < os.height; ++oy) {
        for (int ox = 0; ox < os.width; ++ox) {
          float sum = 0;
          for (int r = 0; r < kh; ++r) {
            // The kernel is centred on input row oy * sy. With kh = 3, sy = 2 and oy = 1 it reads
            // rows 1, 2 and 3; taps off the plane are skipped, which equals zero padding.
            const int y = oy * sy - kh / 2 + r;
            if (y < 0 || y >= is.height) continue;
            for (int c = 0; c < kw; ++c) {
              const int x = ox * sx - kw / 2 + c;
              if (x < 0 || x >= is.width) continue;
              sum += w[(std::size_t(r * kw + c) * ni + i) * no + o] * ip[std::size_t(y) * is.width + x];
            }
          }
          // Added, not assigned, because each input plane contributes to the same output sample.
          out[std::size_t(o) * outPlane + std::size_t(oy) * os.width + ox] += sum;
        }
      }
    }
  }
}

// A stride above 1 also thins the plane: only the first sample of each step is looked at.
void Rectify(const NetLayer& layer, const float* in, const Shape& is, const Shape& os, float* out) {
  const int sy = Stride(layer.strideY), sx = Stride(layer.strideX);
  for (int p = 0; p < is.planes; ++p) {
    const float* ip = in + std::size_t(p) * is.width * is.height;
    float* op = out + std::size_t(p) * os.width * os.height;
    for (int y = 0; y < os.height; ++y)
      for (int x = 0; x < os.width; ++x)
        op[std::size_t(y) * os.width + x] = std::max(0.0f, ip[std::size_t(y) * sy * is.width + std::size_t(x) * sx]);
  }
}

// The window is the stride itself, so windows never overlap and the layer's kernel size plays no
// part. At stride 2, output (1, 1) is the largest of rows 2 to 3 and columns 2 to 3.
void MaxPool(const NetLayer& layer, const float* in, const Shape& is, const Shape& os, float* out) {
  const int sy = Stride(layer.strideY), sx = Stride(layer.strideX);
  for (int p = 0; p < is.planes; ++p) {
    const float* ip = in + std::size_t(p) * is.width * is.height;
    float* op = out + std::size_t(p) * os.width * os.height;
    for (int y = 0; y < os.height; ++y) {
      for (int x = 0; x < os.width; ++x) {
        float m = ip[std::size_t(y) * sy * is.width + std::size_t(x) * sx];
        for (int r = 0; r < sy; ++r)
          for (int c = 0; c < sx; ++c)
            m = std::max(m, ip[(std::size_t(y) * sy + r) * is.width + std::size_t(x) * sx + c]);
        op[std::size_t(y) * os.width + x] = m;
      }
    }
  }
}

}  // namespace

// Every kernel tap adds one shifted row segment, which the compiler turns into vector
// multiply-adds.
void AccumulateConvolution(const float* weights, int kh, int kw, int ni, int no, const float* in, int W, int H,
                           float* out) {
  const std::size_t planeSize = std::size_t(W) * H;
  for (int o = 0; o < no; ++o) {
    float* op = out + std::size_t(o) * planeSize;
    for (int i = 0; i < ni; ++i) {
      const float* ip = in + std::size_t(i) * planeSize;
      for (int r = 0; r < kh; ++r) {
        const int dy = r - kh / 2;
        // Clips the rows once instead of testing each sample. For H = 10 and kh = 3, r = 0 gives
        // dy = -1 and rows 1 to 9, r = 2 gives dy = 1 and rows 0 to 8.
        const int y0 = std::max(0, -dy), y1 = std::min(H, H - dy);
        for (int c = 0; c < kw; ++c) {
          const float k = weights[(std::size_t(r * kw + c) * ni + i) * no + o];
          if (k == 0.0f) continue;
          const int dx = c - kw / 2;
          const int x0 = std::max(0, -dx), x1 = std::min(W, W - dx);
          for (int y = y0; y < y1; ++y) {
            // __restrict promises that input and output do not overlap, so callers need separate
            // buffers.
            float* __restrict dst = op + std::size_t(y) * W;
            const float* __restrict src = ip + std::size_t(y + dy) * W + dx;
            for (int x = x0; x < x1; ++x) dst[x] += k * src[x];
          }
        }
      }
    }
  }
}

bool EvaluateNetwork(const std::vector<float>& input, std::int32_t& width, std::int32_t& height,
                     const LivenessModel& model, std::vector<float>& planes) {
  // Cleared before `input` is read, so the two must not be the same vector. Width and height
  // change only on success.
  planes.clear();
  Shape shape{width, height, 1};
  if (width < 1 || height < 1 || input.size() < shape.size()) return false;
  const std::int64_t limit = kMaxPlanesPerInputPixel * width * height;
  // Check the whole network against its input before computing anything.
  std::size_t largest = shape.size();
  {
    Shape s = shape, next;
    for (const NetLayer& layer : model.layers) {
      if (!NextShape(layer, s, limit, next)) return false;
      largest = std::max(largest, next.size());
      s = next;
    }
    if (s.width < 1 || s.height < 1 || s.planes < 1) return false;
  }
  std::vector<float> a(input.begin(), input.begin() + std::ptrdiff_t(shape.size())), b;
  // Both buffers get room for the largest layer up front, so the assign in the loop need not
  // reallocate, whichever buffer the swap has put there.
  a.reserve(largest);
  b.reserve(largest);
  for (const NetLayer& layer : model.layers) {
    Shape next;
    // The result can be ignored: the same call with the same shapes succeeded in the pass above.
    NextShape(layer, shape, limit, next);
    // The zeros are the starting sum of the convolutions and the whole output of layers that
    // compute nothing.
    b.assign(next.size(), 0.0f);
    switch (layer.kind) {
      case std::uint8_t(LayerKind::kConvolution):
        if (!layer.floatWeights.empty() || !layer.intWeights.empty()) {
          if (layer.strideX <= 1 && layer.strideY <= 1)
            ConvolveDense(layer, a.data(), shape, b.data());
          else
            ConvolveStrided(layer, a.data(), shape, next, b.data());
        }
        break;
      case std::uint8_t(LayerKind::kRectifier):
        Rectify(layer, a.data(), shape, next, b.data());
        break;
      case std::uint8_t(LayerKind::kMaxPooling):
        MaxPool(layer, a.data(), shape, next, b.data());
        break;
      default:  // computes nothing: the output stays zero
        break;
    }
    std::swap(a, b);
    shape = next;
  }
  width = shape.width;
  height = shape.height;
  planes = std::move(a);
  return true;
}

}  // namespace driver

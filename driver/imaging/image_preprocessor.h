// Distortion correction of the optical module's raw frames. The prism shows
// the finger distorted and mirrored; a per-model calibration grid is turned
// once into two coordinate maps (a cubic B-spline through the control points),
// and every frame is then resampled through the maps with a 5 x 5 windowed-sinc
// kernel read from a table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "driver/sensor/image.h"

namespace driver {

// One sensor model's calibration record (field order as stored).
struct PreprocessorParams {
  static constexpr int kMaxGrid = 11;

  std::int32_t extendMode = 1;  // 1: extend the control grid linearly before interpolating
  std::int32_t gridOriginX = 0, gridOriginY = 0;
  float gridCentreX = 0.0f, gridCentreY = 0.0f;
  std::int32_t gridColumns = 0, gridRows = 0;
  std::int32_t trimColumns = 0, trimRows = 0;
  float scaleX = 1.0f, scaleY = 1.0f;
  std::int32_t outputWidth = 0, outputHeight = 0;
  std::int32_t offsetX = 0, offsetY = 0;
  std::int32_t cropX = 0, cropY = 0;
  float cellWidth = 1.0f, cellHeight = 1.0f;
  std::array<float, kMaxGrid * kMaxGrid> gridX{};  // row after row
  std::array<float, kMaxGrid * kMaxGrid> gridY{};
  std::array<std::uint8_t, 4> optionFlags{};  // reserved
  std::int32_t reservedInt = 0;               // reserved, carried only
  float reservedA = 0.0f, reservedB = 0.0f;
  std::int32_t flipMode = 0;  // reserved
};

// The calibration record of the model every controller-family device uses.
const PreprocessorParams& KestrelParams();

class ImagePreprocessor {
 public:
  // Configured with the default record (the kestrel model).
  ImagePreprocessor();

  // Applies the named model's record and rebuilds the maps; false (nothing
  // changes) for a model this build does not know.
  bool ConfigureModel(std::string_view model);

  void SetScaleX(float value) { params_.scaleX = value; }
  void SetScaleY(float value) { params_.scaleY = value; }
  void SetOffsetX(std::int32_t value) { params_.offsetX = value; }
  void SetOffsetY(std::int32_t value) { params_.offsetY = value; }
  // Rebuilds the maps from the current record.
  void Rebuild();
  // Asks for a rebuild at the end of the next Preprocess.
  void RequestRebuild() { rebuildPending_ = true; }

  // Resamples source into destination; an empty destination gets the output
  // size. Destination pixels whose map point falls outside the source are 1.
  void Preprocess(const GrayImage& source, GrayImage& destination);

  const PreprocessorParams& params() const { return params_; }
  int outputWidth() const { return width_; }
  int outputHeight() const { return height_; }
  // Source coordinates of output pixel (x, y).
  float MapX(int x, int y) const { return mapX_[Index(x, y)]; }
  float MapY(int x, int y) const { return mapY_[Index(x, y)]; }

 private:
  std::size_t Index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x);
  }

  // The resampling plan of one source size: per output pixel the offset of
  // its 5 x 5 neighbourhood (-1: outside, the pixel is 1) and the keys of its
  // horizontal and vertical weight sets; built on first use after a rebuild.
  struct Plan {
    int sourceWidth = 0, sourceHeight = 0;
    std::vector<std::int32_t> offset;
    std::vector<std::uint16_t> keyX, keyY;
    std::vector<std::uint8_t> edge;  // 1: the neighbourhood is clamped at the source's edge
  };
  void BuildPlan(int sourceWidth, int sourceHeight);

  PreprocessorParams params_;
  std::vector<float> mapX_, mapY_;
  Plan plan_;
  int width_ = 0, height_ = 0;
  bool rebuildPending_ = false;
};

}  // namespace driver

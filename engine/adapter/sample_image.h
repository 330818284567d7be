// The grey image a sample is turned into before extraction: the capture's 500 ppi
// pixels resampled to the extractor's 550 ppi, and the contrast test that rejects
// images without usable ridge structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

// Resolution of the capture and of the extractor's working image, pixels per inch.
inline constexpr int kSampleResolution = 500;
inline constexpr int kWorkingResolution = 550;

// A width x height grey image held as one contiguous zero-filled block plus a table
// of row pointers (the form the extractor takes). Moving keeps the row table valid.
struct WorkingImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t*> rows;

  WorkingImage() = default;
  WorkingImage(int w, int h);
  WorkingImage(WorkingImage&&) noexcept = default;
  WorkingImage& operator=(WorkingImage&&) noexcept = default;
  WorkingImage(const WorkingImage& other);
  WorkingImage& operator=(const WorkingImage& other);

  std::uint8_t* const* rowTable() { return rows.data(); }
};

// Length of one side after resampling: size x target / source, truncated.
int ResampledLength(int sourceLength, int sourceResolution = kSampleResolution,
                    int targetResolution = kWorkingResolution);

// Separable linear interpolation with 10-bit fixed-point weights from the source
// pixels (sourceWidth x sourceHeight, rows of sourceWidth bytes) into the target rows.
// Every target pixel is written; the source is read only inside its own bounds.
void ResampleImage(const std::uint8_t* source, int sourceWidth, int sourceHeight, int sourceResolution,
                   std::uint8_t* const* targetRows, int targetWidth, int targetHeight, int targetResolution);

// Convenience: a 500 ppi grey image resampled into a new 550 ppi working image.
WorkingImage ResampleTo550(const std::uint8_t* source, int width, int height);

// Contrast test: passes when at least 5 grey values occur more than 10 times and no
// grey value covers more than 80 % of the pixels. An empty image fails.
bool _AdapterCheckImageContrast(const std::uint8_t* const* rows, int width, int height);

}  // namespace engine

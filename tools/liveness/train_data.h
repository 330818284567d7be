// Samples for the fake-finger trainer: frames cropped exactly as the driver crops them
// (the top-left corner, whole multiples of 8 samples, at most 128 x 160), labelled live
// or fake, from folders of images or from the synthetic generator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/liveness/train_net.h"

namespace liveness {

// The family A compensated frame the driver judges.
inline constexpr int kFrameWidth = 300;
inline constexpr int kFrameHeight = 433;

struct Sample {
  int width = 0;  // of the crop
  int height = 0;
  std::vector<std::uint8_t> pixels;  // the crop, row after row
  bool live = true;
  int group = 0;       // samples of one group (a finger) stay on one side of the split
  std::string tag;     // "live" or the spoof material, for the report
  std::string source;  // file name or generator coordinates
};

// The driver's crop of a frame of width x height (row stride = width).
Sample CropAsDriver(const std::uint8_t* frame, int width, int height);
// The network input of a crop: 1 - pixel / 255.
Plane InputPlane(const Sample& sample);

// Every readable image of a folder (not its subfolders), each its own group.
bool LoadFolder(const std::string& dir, bool live, std::vector<Sample>& out, std::string& error);

// Generated frames of kFrameWidth x kFrameHeight: for each finger of the set `seed`
// (fingers first .. first + count - 1), `liveCount` live impressions in random skin
// conditions and one fake in each spoof material, cycling over the materials until
// `fakeCount` fakes are made. Runs on `threads` threads; deterministic.
std::vector<Sample> GenerateSamples(std::uint64_t seed, int first, int count, int liveCount, int fakeCount,
                                    int threads);

// A file of prepared samples, so repeated training runs skip the generator.
bool SaveSamples(const std::string& path, const std::vector<Sample>& samples);
bool LoadSamples(const std::string& path, std::vector<Sample>& samples);

}  // namespace liveness

// Helpers of `fpctl extract`: the image as the engine takes it, one extraction with its
// timing, the minutiae overlay and the stage pictures.
#pragma once

#include <string>
#include <vector>

#include "engine/extract/extract.h"
#include "engine/features/feature_set.h"
#include "engine/extract/singular_points.h"
#include "tools/imageio/imageio.h"

namespace fpctl {

// The sample's grey image resampled from `ppi` to the extractor's 550 ppi (unchanged at 550).
imageio::GreyImage ToWorkingResolution(const imageio::GreyImage& image, int ppi);

// Whether the engine's contrast test passes on the image, and its figures in words when not.
bool PassesContrastTest(const imageio::GreyImage& image);
std::string ContrastWords(const imageio::GreyImage& image);

// The features of one extraction, in the coordinates of the working image.
struct ExtractedFeatures {
  int accepted = 0;  // ExtractFeatures' result
  int width = 0, height = 0;
  struct Minutia {
    int x, y, angle, kind;
    int spread;  // orientation spread around the minutia, 0 = perfectly regular
  };
  std::vector<Minutia> minutiae;
  std::vector<engine::SingularPoint> points;
  int quality = 0;
  int ridgeDensity = 0;
  int cropLeft = 0, cropTop = 0;  // template coordinates are relative to this corner
  double milliseconds = 0;
  engine::ExtractorState state;  // the encoding choices the extraction made
};

// Extracts from a copy of `image` (which is left as it is). With `stagesDirectory` non-empty
// the stage pictures are written there ("NN-name.png"); `written` receives their paths. With
// `compactTemplate` the features are also encoded as a compact template of at most 1024 bytes.
bool ExtractWorkingImage(const imageio::GreyImage& image, ExtractedFeatures& features,
                         const std::string& stagesDirectory, std::vector<std::string>& written, std::string& error,
                         std::vector<std::uint8_t>* compactTemplate = nullptr);

// The minutiae over the image: endings as red circles and bifurcations as blue squares, each
// with a line along its direction; singular points as in the orientation pictures.
imageio::RgbImage MinutiaeOverlay(const imageio::GreyImage& image, const ExtractedFeatures& features);

}  // namespace fpctl

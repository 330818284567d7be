// Synthetic fingerprints for tests, the simulated sensors and the demo.
//
// A master finger is the finger itself: its pattern class, singular points, ridge
// orientation and period, contact outline and the ridge pattern grown along them
// (in the manner of the published SFinGe method: zero-pole orientation model, ridges
// grown by iterated oriented Gabor filtering). An impression is one touch of that
// finger on a 500 ppi sensor: moved, turned, elastically distorted, partly in contact,
// dry or wet, with noise. A fake is an impression of a cast of the finger in a spoof
// material. Everything is deterministic in (seed, finger, impression, material).
//
// Image conventions: 500 ppi, 8-bit grey, row after row, dark ridges on a light
// background, x to the right, y downwards, pixel centres at integer coordinates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height, row after row
  std::uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A ground-truth minutia.
//   x, y   position in pixels of the image it belongs to.
//   angle  degrees 0..359, counted counter-clockwise from +x as seen with y pointing up;
//          in image terms angle a is the direction (cos a, -sin a).
//          Ridge ending: points from the ridge interior towards the ending.
//          Bifurcation: bisector of the two branches that enclose the smallest angle,
//          each branch direction pointing from the branch towards the fork.
//   kind   0 ridge ending, 1 bifurcation.
//   id     index of the minutia in its master finger, so the same minutia can be found
//          again in every impression of that finger (-1 when unknown).
struct Minutia {
  double x = 0;
  double y = 0;
  int angle = 0;
  int kind = 0;
  int id = -1;
};
inline constexpr int kEnding = 0;
inline constexpr int kBifurcation = 1;

struct Point {
  double x = 0;
  double y = 0;
};

enum class PatternClass { Arch, TentedArch, LeftLoop, RightLoop, Whorl };
const char* PatternName(PatternClass pattern);  // "arch", "tented arch", "left loop", ...

// The finger itself, on its own canvas of width x height pixels at 500 ppi.
// Left loop: the loop opens to the left of the image, its delta lies right of the core;
// right loop: mirrored.
struct MasterFinger {
  std::uint64_t seed = 0;
  int finger = 0;
  PatternClass pattern = PatternClass::Arch;
  std::vector<Point> cores;   // canvas coordinates
  std::vector<Point> deltas;  // canvas coordinates
  int width = 0;
  int height = 0;
  Point centre;                    // centre of the finger pad (canvas coordinates)
  std::vector<float> ridges;       // per pixel, about -1 (valley) .. +1 (ridge centre)
  std::vector<float> orientation;  // per pixel, ridge direction in radians 0..pi,
                                   // image convention: direction (cos t, sin t), y down
  std::vector<float> period;       // per pixel, ridge period in pixels (about 7..11)
  std::vector<std::uint8_t> mask;  // per pixel, 1 inside the finger outline
  std::vector<float> depth;        // per pixel, distance inside the outline in pixels
                                   // (negative outside)
  std::vector<Minutia> minutiae;   // canvas coordinates, same conventions as above
  std::vector<Point> pores;        // sweat pores on ridge centres (canvas coordinates)
};

// Builds master finger number `finger` of the set `seed`. Pure function of its arguments.
MasterFinger MakeMaster(std::uint64_t seed, int finger);

enum class SkinCondition { Random, Normal, Dry, Wet };

struct ImpressionOptions {
  int width = 400;  // output size in pixels (any size from 16 x 16)
  int height = 500;
  bool displacement = true;    // random translation and rotation of the finger
  double maxRotation = 20.0;   // degrees, limit of the random rotation
  bool distortion = true;      // non-linear elastic distortion around the pressure centre
  bool partialContact = true;  // the finger touches only part of its pad
  bool noise = true;           // sensor noise, background and contrast variation
  bool pores = true;           // draw sweat pores on the ridges
  SkinCondition skin = SkinCondition::Random;
};

enum class SpoofMaterial { Gelatine, Silicone, Latex, Glue };
const char* MaterialName(SpoofMaterial material);  // "gelatine", "silicone", "latex", "glue"

struct Impression {
  Image image;
  // Master minutiae that lie in the image and at least 8 pixels inside its contact area
  // (nearer the edge the ridges fade out), in image coordinates.
  std::vector<Minutia> truth;
  PatternClass pattern = PatternClass::Arch;
  std::vector<Point> cores;  // singular points, image coordinates, clipped like truth
  std::vector<Point> deltas;
  int finger = 0;
  int impression = 0;
  bool fake = false;                                 // a cast, not a live finger (synthetic)
  SpoofMaterial material = SpoofMaterial::Gelatine;  // meaningful only when fake
  SkinCondition skin = SkinCondition::Normal;        // the condition actually used
  double rotation = 0;                               // degrees counter-clockwise (y up) of the rigid placement
  double dx = 0, dy = 0;                             // placement of the finger centre relative to the image centre
  std::vector<std::uint8_t> mask;                    // per pixel, 1 where the finger touches the sensor
  // Ridge orientation sampled every kOrientationStep pixels as (cos 2t, sin 2t) pairs,
  // for TrueOrientation; NaN where the grid point is off the finger.
  static constexpr int kOrientationStep = 4;
  int orientationColumns = 0;
  int orientationRows = 0;
  std::vector<float> orientation;
};

// Builds impression number `impression` (from 1) of a master finger.
Impression MakeImpression(const MasterFinger& master, int impression, const ImpressionOptions& options);

// Builds an impression of a cast of the finger in a spoof material: same ridges and
// ground truth, with the artefacts of that material. The result has fake = true.
Impression MakeFake(const MasterFinger& master, int impression, SpoofMaterial material,
                    const ImpressionOptions& options);

// Ground-truth ridge orientation at image point (x, y): radians in [0, pi), image
// convention (direction (cos t, sin t) with y downwards, so angles turn clockwise on
// screen); NaN outside the contact area or the image.
double TrueOrientation(const Impression& impression, double x, double y);

// The master's ridge pattern as a picture (ridges dark), for inspection.
Image RenderMaster(const MasterFinger& master);

}  // namespace sim

// Reads the minutiae of a master ridge pattern: binarise, thin to a one-pixel skeleton,
// take crossing numbers, give each candidate its direction by tracing the skeleton, and
// drop the obvious spurious ones (spurs, short bridges, close pairs, outline contacts).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/fingers/synth.h"

namespace sim {

// Thins a binary image (1 = ridge) in place to an 8-connected skeleton.
void ThinRidges(std::vector<std::uint8_t>& image, int width, int height);

// Crossing number of skeleton pixel (x, y): half the 0/1 changes around its 8 neighbours.
int CrossingNumber(const std::vector<std::uint8_t>& skeleton, int width, int height, int x, int y);

// Minutiae of a ridge pattern (values > 0 are ridge); only those where usable[i] != 0.
std::vector<Minutia> FindMinutiae(const std::vector<float>& ridges, const std::vector<std::uint8_t>& usable, int width,
                                  int height);

// Degrees 0..359 counter-clockwise with y up of the image vector (vx, vy).
int DirectionDegrees(double vx, double vy);

}  // namespace sim

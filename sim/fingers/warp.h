// Placement of a master finger on the sensor: a rigid move and turn plus an elastic
// distortion that leaves the pressure centre in place and drags the skin further out
// (after Cappelli, Maio and Maltoni's plastic distortion model).
#pragma once

#include "sim/fingers/synth.h"

namespace sim {

struct Warp {
  Point imageCentre;    // where the pressure centre lands in the image
  Point masterCentre;   // the pressure centre on the master
  double rotation = 0;  // radians, counter-clockwise on screen
  // Elastic part: from radius inner to outer the skin turns by twist (radians) and
  // shifts by (shiftX, shiftY) pixels, fully so beyond outer.
  double inner = 1e9, outer = 2e9;
  double twist = 0, shiftX = 0, shiftY = 0;

  // Call after setting the fields above.
  void prepare();
  Point toMaster(Point image) const;
  Point toImage(Point master) const;  // inverse of toMaster
  // Maps a direction given at master point `master` into the image (not normalised).
  Point directionToImage(Point master, Point direction) const;

 private:
  double cosR_ = 1, sinR_ = 0, cosT_ = 1, sinT_ = 0;
};

}  // namespace sim

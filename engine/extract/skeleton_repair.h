// Repair of a thinned ridge skeleton before minutiae are read from it: ridge ends that face
// each other across a short gap are joined, and bifurcations that belong to small holes,
// triangles, short bridges or short links between two ridges are resolved.
#pragma once

#include <array>
#include <vector>

#include "engine/extract/extract_parameters.h"
#include "engine/extract/image.h"
#include "engine/extract/skeleton_walk.h"

namespace engine {

// How a branch trace from a bifurcation ended.
enum class BranchEnd : int {
  kRidgeEnd = 0,    // ran out at a ridge end; also a trace stopped by the margin or one that
                    // could not leave the bifurcation (a fixed choice: such a branch is
                    // treated like one that ended)
  kFullLength = 1,  // 30 pixels traced
  kJunction = 2,    // reached a pixel of crossing number 2 or an earlier branch
  kCrossing = -1,   // reached a pixel of crossing number 3 or more
};

struct Branch {
  std::vector<Pixel> pixels;  // the bifurcation first, at most 30
  BranchEnd end = BranchEnd::kRidgeEnd;
  int angle = 0;  // degrees, from the last pixel towards the bifurcation
};

struct BranchTrace {
  std::array<Branch, 3> branches;
  int d01 = 0, d12 = 0, d02 = 0;  // pairwise angle differences, 0..180

  // Every traced pixel of the three branches.
  void Restore(ImageView image) const;
};

// Traces the three branches of the bifurcation b one after the other. Traced pixels are left
// erased (255), except the pixel each branch stopped on; the caller restores them.
void TraceBranches(ImageView image, Pixel b, BranchTrace& trace);

// 1: T-shaped (one straight pass, third branch square to it); 2: Y-shaped; -1 otherwise.
int ShapeClass(const BranchTrace& trace);

// Joins ridge ends that face each other across a gap of up to `radius` pixels with a straight
// line. Starts only from foreground ridge ends (bit 7 of the orientation byte clear).
void JoinRidgeGaps(ImageView skeleton, ImageView orientation, int radius);

// Resolves the bifurcations of foreground skeleton pixels that close a small hole (looping
// branches of at most 19 pixels), a triangle (two of the three branches at most shortLimit
// pixels), a bridge shorter than bridgeLimit pixels between two Y-shaped junctions, or a short
// link of 3..5 pixels between two ridges running side by side.
void CleanBifurcations(ImageView skeleton, ImageView orientation, int shortLimit, int bridgeLimit);

}  // namespace engine

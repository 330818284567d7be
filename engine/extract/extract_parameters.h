// The extractor's fixed radii and limits, in one place. Distances are pixels of the working
// image, angles as the stage named uses them. Every value is part of what extraction finds:
// the golden digests of the extraction stages record their effect.
#pragma once

namespace engine {

// Window radii of the pipeline's stages.
inline constexpr int kNormalisationRadius = 16;
inline constexpr int kPixelOrientationRadius = 12;
inline constexpr int kForegroundRadius = 16;
inline constexpr int kDensityRadius = 16;
inline constexpr int kSteeredRadius = 12;

// Skeleton repair: gap joining and bifurcation clean-up.
inline constexpr int kGapRadius = 15;
inline constexpr int kShortBranch = 10;
inline constexpr int kBridgeLimit = 15;
inline constexpr int kGapTraceSteps = 10;
inline constexpr int kGapTraceMinimum = 4;       // a ridge needs more than 3 traced pixels to be joined
inline constexpr int kGapFacingTolerance = 164;  // both ends must face each other within 16 degrees
inline constexpr int kHoleBranchLimit = 19;
inline constexpr int kShortLinkLimit = 6;
inline constexpr int kShortLinkMinimum = 3;
inline constexpr int kParallelTolerance = 60;
inline constexpr int kBranchTraceLength = 30;

// Singular points.
inline constexpr int kPeakReach = 16;        // the second peak search covers 33 x 33 pixels
inline constexpr int kDirectionRadius = 40;  // rays of the direction search start on this circle
inline constexpr int kRingTolerance = 40;    // |distance^2 - 40^2| below this puts a pixel on the circle

// Minutiae detection.
inline constexpr int kEndingTraceSteps = 20;
inline constexpr int kEndingTraceMinimum = 15;
inline constexpr int kBranchSteps = 20;
inline constexpr int kBranchMinimum = 10;
inline constexpr int kSpreadRadius = 10;

// Minutiae filtering.
inline constexpr int kCrowdingDistance = 15;  // neighbours closer than this count
inline constexpr int kCrowdingLimit = 5;      // more neighbours than this reject the candidate
inline constexpr int kFacingRows = 10;
inline constexpr int kFacingDistance = 6;
inline constexpr int kFacingEndingDistance = 3;
inline constexpr int kFacingPairTolerance = 28;
inline constexpr int kBorderMargin = 5;
inline constexpr int kPatchConfidenceLimit = 96;
inline constexpr int kPatchSize = 30;
inline constexpr int kPatchHalf = 15;

// Conversion of the candidates into a feature set.
inline constexpr int kNeighbourDistance = 7;
inline constexpr int kCrowdedConversion = 2;

}  // namespace engine

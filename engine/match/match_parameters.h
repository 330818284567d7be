// The matcher's tolerance and weight settings. The engine fills them once per pipeline;
// the matcher only reads them.
#pragma once

#include <cstdint>

namespace engine {

struct MatchParameters {
  std::int32_t MaxRotation = 90;              // largest probe-to-gallery turn, degrees
  std::int32_t DistanceTolerance = 7;         // edge length tolerance; (7 + 1)^2 is the pairing radius
  std::int32_t AngleTolerance = 20;           // every angle comparison, degrees
  std::int32_t MinEdgeLength = 10;            // edges this short or shorter are ignored
  std::int32_t MinAnchorDistance = 20;        // smallest distance between the two anchors
  std::int32_t MinOverlapPercent = 5;         // least overlap, percent of the minutiae counts
  std::int32_t KindMismatchWeight = 8;        // similarity factor for different kinds (10 when equal)
  std::int32_t AnchorKindMismatchWeight = 8;  // anchor factor for different kinds (10 when equal)
  std::int32_t SpreadSpan = 30;               // length of the spread-difference weight table
  std::int32_t NeighbourRadius = 50;          // minutiae this close or closer are neighbours
};

inline constexpr MatchParameters kDefaultMatchParameters{};

}  // namespace engine

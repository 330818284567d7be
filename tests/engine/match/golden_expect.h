// The comparison of one matcher outcome with its recorded row, shared by the tests
// that send the recorded comparisons down each matcher road.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/match/golden_match_common.h"

namespace goldenmatch {

inline std::string Describe(const GoldenOutcome& g) {
  return "probe " + std::to_string(g.probe) + ", gallery " + std::to_string(g.gallery) + (g.turned ? " turned" : "");
}

inline void ExpectSame(const GoldenOutcome& want, const Outcome& got, const std::string& path) {
  SCOPED_TRACE(Describe(want) + " via " + path);
  EXPECT_EQ(got.score, want.score);
  EXPECT_EQ(got.rotation, want.rotation);
  EXPECT_EQ(got.tx, want.tx);
  EXPECT_EQ(got.ty, want.ty);
  EXPECT_EQ(got.anchor1, want.anchor1);
  EXPECT_EQ(got.anchor2, want.anchor2);
  EXPECT_EQ(got.overlap, want.overlap);
  EXPECT_EQ(got.pairs, want.pairs);
  EXPECT_EQ(got.pairingDigest, want.pairingDigest);
  EXPECT_EQ(got.candidateDigest, want.candidateDigest);
}

}  // namespace goldenmatch

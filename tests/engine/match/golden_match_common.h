// Shared by the recorded-outcome test and the program that records it: the table row types,
// loading a recorded feature set, and one comparison boiled down to the figures recorded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/match/matcher.h"
#include "testsupport/synthetic_features.h"

namespace goldenmatch {

using Owned = testfeatures::OwnedFeatures;

struct GoldenSet {
  int columns, rows;
  const char* map;            // rows x columns bytes, two hex digits each, row after row
  std::vector<int> minutiae;  // x, y, angle, kind, spread per minutia
};

struct GoldenOutcome {
  int probe, gallery, turned;
  int score, rotation, tx, ty, anchor1, anchor2, overlap, pairs;
  std::uint32_t pairingDigest, candidateDigest;
};

struct Outcome {
  int score = 0, rotation = 0, tx = 0, ty = 0, anchor1 = -1, anchor2 = -1, overlap = 0, pairs = 0;
  std::uint32_t pairingDigest = 0, candidateDigest = 0;
};

inline void Load(const GoldenSet& s, Owned& out) {
  out.SetGrid(s.columns, s.rows);
  for (int r = 0; r < s.rows; ++r)
    for (int c = 0; c < s.columns; ++c) {
      const char digits[3] = {s.map[2 * (r * s.columns + c)], s.map[2 * (r * s.columns + c) + 1], 0};
      out->map[r][c] = static_cast<std::uint8_t>(std::strtoul(digits, nullptr, 16));
    }
  out->count = 0;
  for (std::size_t i = 0; i + 4 < s.minutiae.size(); i += 5)
    out.Add(s.minutiae[i], s.minutiae[i + 1], s.minutiae[i + 2], s.minutiae[i + 3], s.minutiae[i + 4]);
}

class Digest {
 public:
  void Add(std::int64_t v) {
    for (int b = 0; b < 4; ++b) {
      hash_ ^= static_cast<std::uint32_t>((v >> (8 * b)) & 0xFF);
      hash_ *= 16777619u;
    }
  }
  std::uint32_t value() const { return hash_; }

 private:
  std::uint32_t hash_ = 2166136261u;
};

// Sums up a finished comparison: the result, and the ranked candidates left in the workspace.
inline Outcome Summarise(const engine::MatchResult& r, const engine::MatchWorkspace& ws, bool matched, int probeCount) {
  Outcome o;
  o.score = r.score;
  o.rotation = r.rotation;
  o.tx = r.translationX;
  o.ty = r.translationY;
  o.anchor1 = r.anchors[0];
  o.anchor2 = r.anchors[1];
  o.overlap = r.overlap;
  o.pairs = r.pairCount;
  Digest pairing;
  for (int k = 0; k < probeCount && k < engine::kMatchMaxMinutiae; ++k) pairing.Add(r.pairing[k]);
  o.pairingDigest = pairing.value();
  if (matched) {
    Digest candidates;
    for (int i = 0; i < ws.candidateCount; ++i) {
      candidates.Add(ws.candidates[i].probe);
      candidates.Add(ws.candidates[i].gallery);
      candidates.Add(ws.candidates[i].votes);
    }
    o.candidateDigest = candidates.value();
  }
  return o;
}

// One comparison through MatchFeatureSets, the gallery turned by half a turn when asked.
inline Outcome MatchOnce(const engine::FeatureSet& probe, const engine::FeatureSet& gallery, bool turned,
                         engine::MatchWorkspace& ws) {
  Owned turnedGallery;
  if (turned) engine::RotateFeatureSet180(*turnedGallery, gallery);
  const engine::FeatureSet& g = turned ? *turnedGallery : gallery;
  engine::MatchResult result;
  engine::MatchFeatureSets(probe, g, ws, engine::kDefaultMatchParameters, result);
  return Summarise(result, ws, probe.count >= 4 && g.count >= 4, probe.count);
}

// The recorded comparisons in table order, as identification makes them: each probe prepared
// once in ws, then visit(want, probe, gallery) with the gallery turned by half a turn when
// the row says so.
template <std::size_t Sets, std::size_t Outcomes, class Visit>
void WalkRecorded(const GoldenSet (&table)[Sets], const GoldenOutcome (&outcomes)[Outcomes], engine::MatchWorkspace& ws,
                  Visit visit) {
  std::vector<std::unique_ptr<Owned>> sets;
  for (const GoldenSet& s : table) {
    sets.push_back(std::make_unique<Owned>());
    Load(s, *sets.back());
  }
  int prepared = -1;
  for (const GoldenOutcome& want : outcomes) {
    const engine::FeatureSet& probe = **sets[static_cast<std::size_t>(want.probe)];
    const engine::FeatureSet& stored = **sets[static_cast<std::size_t>(want.gallery)];
    if (want.probe != prepared) {
      engine::PrepareProbe(probe, ws, engine::kDefaultMatchParameters);
      prepared = want.probe;
    }
    Owned turned;
    if (want.turned) engine::RotateFeatureSet180(*turned, stored);
    visit(want, probe, want.turned ? *turned : stored);
  }
}

}  // namespace goldenmatch

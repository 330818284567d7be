// The record walk of identification: the answer is the first record, in walk order, whose
// comparison reaches the threshold, whether the walk is split over threads or not and
// whether the records are kept prepared or only as bytes. Records of the probe's own finger
// in several states of wear are spread over a gallery of other fingers, the weaker ones
// first, so that each threshold has its own earliest answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/adapter/gallery_cache.h"
#include "tests/engine/adapter/slot_fixture.h"

namespace {

using fixture::Bytes;
using fixture::Features;

// The finger with `replaced` of its minutiae swapped for others and the rest moved slightly.
Features Worn(const Features& finger, int replaced, std::uint32_t seed) {
  Features worn = finger;
  const Features others = fixture::RandomFeatures(seed, replaced);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < worn.minutiae.size(); ++i) {
    fixture::Minutia& m = worn.minutiae[i];
    if (i < static_cast<std::size_t>(replaced)) {
      m = others.minutiae[i];
    } else {
      m.x += static_cast<int>(rng() % 5) - 2;
      m.y += static_cast<int>(rng() % 5) - 2;
    }
  }
  return worn;
}

TEST(IdentifyWalk, TheEarliestRecordReachingTheThresholdWins) {
  constexpr std::size_t kRecords = 640;  // enough for the walk to be split
  const engine::MatchParameters& params = engine::kDefaultMatchParameters;
  const Features finger = fixture::RandomFeatures(4000, 40);
  std::vector<Bytes> templates;
  for (std::size_t i = 0; i < kRecords; ++i)
    templates.push_back(fixture::Template({fixture::Entry(fixture::RandomFeatures(5000 + i, 40))}));
  // From the most worn early in the walk to untouched near its end; untouched once more last.
  const int wear[] = {34, 30, 26, 22, 18, 12, 6, 0};
  for (std::size_t v = 0; v < std::size(wear); ++v)
    templates[40 + 70 * v] = fixture::Template({fixture::Entry(Worn(finger, wear[v], 6000 + v))});
  templates[kRecords - 1] = templates[40 + 70 * (std::size(wear) - 1)];

  fixture::OwnedFeatures probe(finger);
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::FeaturePair decoded, turned;
  // The reference: every record compared in full, stored and turned.
  engine::GalleryCache reference;
  std::vector<int> best(kRecords, 0);
  engine::PrepareProbe(probe.set(), *ws, params);
  for (std::size_t i = 0; i < kRecords; ++i) {
    reference.Refresh(i, templates[i].data(), templates[i].size(), params, ws->gallery, decoded, turned);
    engine::MatchResult result;
    for (const engine::PreparedSide& side : reference[i].sides)
      best[i] = std::max(best[i], engine::MatchPreparedSide(side, *ws, params, result));
  }
  std::vector<int> thresholds = {1, 325, 10000};
  for (std::size_t v = 0; v < std::size(wear); ++v) thresholds.push_back(best[40 + 70 * v]);

  struct Walk {
    unsigned threads;
    std::size_t cap;  // bytes kept prepared; 0 keeps every record as bytes only
  } walks[] = {{1, engine::kGalleryCacheCap}, {4, engine::kGalleryCacheCap}, {1, 0}, {4, 0}};
  for (const Walk& walk : walks) {
    engine::IdentifyState state;
    state.gallery = engine::GalleryCache(walk.cap);
    for (std::size_t i = 0; i < kRecords; ++i)
      state.gallery.Refresh(i, templates[i].data(), templates[i].size(), params, ws->gallery, decoded, turned);
    engine::PrepareProbe(probe.set(), *ws, params);
    for (const int threshold : thresholds) {
      const auto first = std::find_if(best.begin(), best.end(), [&](int score) { return score >= threshold; });
      EXPECT_EQ(engine::FindFirstMatch(state, probe.set(), *ws, params, threshold, walk.threads),
                static_cast<std::size_t>(first - best.begin()))
          << "threshold " << threshold << ", " << walk.threads << " threads" << (walk.cap == 0 ? ", bytes only" : "");
    }
  }
}

}  // namespace

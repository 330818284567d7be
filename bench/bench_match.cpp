// Matcher speed on generated feature sets of about 20, 40 and 80 minutiae: one-to-one
// comparisons (half genuine, half impostor), the same with the probe prepared once for a
// whole gallery, compatibility and voting alone, and the template decode that precedes every
// stored comparison.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/match/matcher.h"
#include "engine/match/prepared_side.h"
#include "engine/template/compact_template.h"
#include "testsupport/synthetic_features.h"

namespace {

using testfeatures::OwnedFeatures;

struct Gallery {
  OwnedFeatures probe;
  std::vector<std::unique_ptr<OwnedFeatures>> entries;  // genuine and impostor, alternating
};

Gallery MakeGallery(int minutiae, int size = 16) {
  Gallery g;
  const auto master = testfeatures::MasterForCount(17, minutiae);
  testfeatures::MakeImpression(master, {}, 1, g.probe);
  for (int i = 0; i < size; ++i) {
    testfeatures::ImpressionOptions o;
    o.turn = (i % 5) * 8 - 16;
    o.shiftX = (i % 3) * 12 - 12;
    auto entry = std::make_unique<OwnedFeatures>();
    const auto other = testfeatures::MasterForCount(100 + i, minutiae);
    testfeatures::MakeImpression(i % 2 == 0 ? master : other, o, 10 + i, *entry);
    g.entries.push_back(std::move(entry));
  }
  return g;
}

void BM_MatchFeatureSets(benchmark::State& state) {
  const Gallery g = MakeGallery(static_cast<int>(state.range(0)));
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::MatchResult result;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& gallery = *g.entries[i++ % g.entries.size()];
    benchmark::DoNotOptimize(
        engine::MatchFeatureSets(*g.probe, *gallery, *ws, engine::kDefaultMatchParameters, result));
  }
  state.counters["minutiae"] = g.probe->count;
  state.counters["matches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatchFeatureSets)->Arg(20)->Arg(40)->Arg(80);
// A fixed 160 comparisons, for instruction-counting profilers.
BENCHMARK(BM_MatchFeatureSets)->Name("BM_MatchFeatureSetsFixed")->Arg(40)->Iterations(160);

void BM_MatchPreparedProbe(benchmark::State& state) {
  const Gallery g = MakeGallery(static_cast<int>(state.range(0)));
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::MatchResult result;
  engine::PrepareProbe(*g.probe, *ws, engine::kDefaultMatchParameters);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& gallery = *g.entries[i++ % g.entries.size()];
    benchmark::DoNotOptimize(engine::MatchPreparedProbe(*gallery, *ws, engine::kDefaultMatchParameters, result));
  }
  state.counters["matches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatchPreparedProbe)->Arg(20)->Arg(40)->Arg(80);

// Identification's road: every gallery side prepared once and kept; each comparison only
// expands the kept side into the workspace.
void BM_MatchPreparedSide(benchmark::State& state) {
  const Gallery g = MakeGallery(static_cast<int>(state.range(0)));
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::MatchResult result;
  std::vector<engine::PreparedSide> sides(g.entries.size());
  for (std::size_t e = 0; e < sides.size(); ++e)
    engine::PrepareSide(*(*g.entries[e]), ws->gallery, sides[e], engine::kDefaultMatchParameters);
  engine::PrepareProbe(*g.probe, *ws, engine::kDefaultMatchParameters);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& side = sides[i++ % sides.size()];
    benchmark::DoNotOptimize(engine::MatchPreparedSide(side, *ws, engine::kDefaultMatchParameters, result));
  }
  state.counters["matches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatchPreparedSide)->Arg(20)->Arg(40)->Arg(80);
// The same, a fixed 160 comparisons (each gallery entry ten times), for instruction-counting
// profilers.
BENCHMARK(BM_MatchPreparedSide)->Name("BM_MatchPreparedSideFixed")->Arg(40)->Iterations(160);

// Compatibility and edge-pair voting alone (the stages before the alignment search), the probe
// prepared once against one impostor side.
void BM_VotePairs(benchmark::State& state) {
  const Gallery g = MakeGallery(static_cast<int>(state.range(0)), 2);
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::PrepareProbe(*g.probe, *ws, engine::kDefaultMatchParameters);
  engine::PrepareMatchSet(*(*g.entries[1]), ws->gallery, engine::kDefaultMatchParameters);
  for (auto _ : state) {
    engine::BuildCompatibility(*ws, engine::kDefaultMatchParameters);
    engine::VotePairs(*ws, engine::kDefaultMatchParameters);
    benchmark::DoNotOptimize(ws->candidates[0].votes);
  }
}
BENCHMARK(BM_VotePairs)->Arg(40)->Arg(80);

void BM_PrepareMatchSet(benchmark::State& state) {
  const Gallery g = MakeGallery(static_cast<int>(state.range(0)), 1);
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  for (auto _ : state) {
    engine::PrepareMatchSet(*g.probe, ws->probe, engine::kDefaultMatchParameters);
    benchmark::DoNotOptimize(ws->probe.edgeCount);
  }
}
BENCHMARK(BM_PrepareMatchSet)->Arg(20)->Arg(40)->Arg(80);

// Keeping one gallery side, what the first identification after loading does for every stored
// entry as stored and as turned (the later ones find the sides kept).
void BM_PrepareSide(benchmark::State& state) {
  const Gallery g = MakeGallery(static_cast<int>(state.range(0)), 1);
  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  engine::PreparedSide side;
  for (auto _ : state) {
    engine::PrepareSide(*g.probe, ws->gallery, side, engine::kDefaultMatchParameters);
    benchmark::DoNotOptimize(side.Bytes());
  }
}
BENCHMARK(BM_PrepareSide)->Arg(20)->Arg(40)->Arg(80);

void BM_DecodeCompactTemplate(benchmark::State& state) {
  Gallery g = MakeGallery(static_cast<int>(state.range(0)), 1);
  engine::ExtractorState extractor;
  std::vector<std::uint8_t> entry(engine::kMaxTemplateSize);
  entry.resize(engine::EncodeCompactTemplate(extractor, *g.probe, 0, entry.data(), entry.size()));
  OwnedFeatures out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::DecodeCompactTemplate(*out, out.global(), entry.data(), entry.size()));
  }
}
BENCHMARK(BM_DecodeCompactTemplate)->Arg(20)->Arg(40)->Arg(80);

}  // namespace

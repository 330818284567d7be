// Writes the recorded feature sets and matcher outcomes that test_golden_scores.cpp checks
// against. Run once, by hand, when the recorded outcomes are meant to change (they should not
// change when the matcher only gets faster):
//   make_golden_match_sets > tests/engine/match/golden_match_data.inc
// Sets come from generated prints through the extractor (small and medium sets, the smallest
// ones cut from a larger print) and from the test generator of feature sets (large sets).
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/extract/extract.h"
#include "engine/match/matcher.h"
#include "sim/fingers/synth.h"
#include "tests/engine/match/golden_match_common.h"
#include "testsupport/synthetic_features.h"

namespace {

using testfeatures::OwnedFeatures;

bool ExtractPrint(std::uint64_t seed, int finger, int impression, OwnedFeatures& out) {
  sim::ImpressionOptions options;
  const sim::MasterFinger master = sim::MakeMaster(seed, finger);
  sim::Impression print = sim::MakeImpression(master, impression, options);
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(print.image.height));
  for (int y = 0; y < print.image.height; ++y)
    rows[y] = print.image.pixels.data() + static_cast<std::size_t>(y) * print.image.width;
  engine::ExtractorState state;
  return engine::ExtractFeatures(state, print.image.width, print.image.height, rows.data(), 100, out.get(),
                                 &out.global(), 0, 0) == 1;
}

void Truncate(OwnedFeatures& f, int count) {
  if ((*f).count > count) (*f).count = count;
}

void PrintSet(const engine::FeatureSet& f) {
  std::printf("    {%d, %d, \"", f.mapColumns, f.mapRows);
  for (int r = 0; r < f.mapRows; ++r)
    for (int c = 0; c < f.mapColumns; ++c) std::printf("%02x", f.map[r][c]);
  std::printf("\",\n     {");
  for (int i = 0; i < f.count; ++i)
    std::printf("%s%d,%d,%d,%d,%d", i ? ", " : "", f.x[i], f.y[i], f.angle[i], f.kind[i], f.spread[i]);
  std::printf("}},\n");
}

}  // namespace

int main() {
  std::vector<std::unique_ptr<OwnedFeatures>> sets;
  auto add = [&]() -> OwnedFeatures& { return *sets.emplace_back(std::make_unique<OwnedFeatures>()); };
  // Two impressions each of three generated fingers, as the extractor finds them.
  for (const auto& [seed, finger] : {std::pair{11u, 1}, std::pair{12u, 2}, std::pair{13u, 6}})
    for (int impression = 1; impression <= 2; ++impression)
      if (!ExtractPrint(seed, finger, impression, add())) std::fprintf(stderr, "extraction failed\n");
  // Small sets: the first minutiae of an extracted print.
  for (int count : {3, 4, 20}) {
    OwnedFeatures& f = add();
    ExtractPrint(11u, 1, 2, f);
    Truncate(f, count);
  }
  // Large sets from the feature generator: genuine pairs of 80 and of about 300 (matched on their first 250).
  for (const auto& [seed, count] : {std::pair{21u, 80}, std::pair{23u, 300}}) {
    const auto master = testfeatures::MasterForCount(seed, count);
    for (int impression = 0; impression < 2; ++impression) {
      testfeatures::ImpressionOptions o;
      o.turn = impression * 12;
      o.shiftX = impression * 9;
      testfeatures::MakeImpression(master, o, seed * 10 + impression, add());
    }
  }

  std::printf("// Recorded by make_golden_match_sets; do not edit by hand.\n");
  std::printf("const GoldenSet kGoldenSets[] = {\n");
  for (const auto& s : sets) PrintSet(**s);
  std::printf("};\n\n");

  engine::MatchWorkspacePtr ws(engine::AllocateMatchWorkspace());
  std::vector<goldenmatch::Owned> decoded;
  std::printf("// probe, gallery, turned gallery, score, rotation, tx, ty, anchor 1, anchor 2, overlap, pairs,\n");
  std::printf("// pairing digest, candidate digest\n");
  std::printf("const GoldenOutcome kGoldenOutcomes[] = {\n");
  for (std::size_t p = 0; p < sets.size(); ++p)
    for (std::size_t g = 0; g < sets.size(); ++g)
      for (int turned = 0; turned < 2; ++turned) {
        const goldenmatch::Outcome o = goldenmatch::MatchOnce(**sets[p], **sets[g], turned != 0, *ws);
        std::printf("    {%zu, %zu, %d, %d, %d, %d, %d, %d, %d, %d, %d, 0x%08xu, 0x%08xu},\n", p, g, turned, o.score,
                    o.rotation, o.tx, o.ty, o.anchor1, o.anchor2, o.overlap, o.pairs, o.pairingDigest,
                    o.candidateDigest);
      }
  std::printf("};\n");
  std::fprintf(stderr, "sets:");
  for (const auto& s : sets) std::fprintf(stderr, " %d", (**s).count);
  std::fprintf(stderr, "\n");
  return 0;
}

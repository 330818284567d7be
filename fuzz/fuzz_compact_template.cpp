// One compact template entry into the validator and the decoder; a decoded
// entry is matched against a hand-made set both ways, and the prepared-probe
// road must score exactly what the one-shot matcher scores.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/match/matcher.h"
#include "fuzz/engine_support.h"

namespace {

struct Workspace {
  std::unique_ptr<engine::MatchWorkspace, engine::MatchWorkspaceDeleter> workspace{engine::AllocateMatchWorkspace()};
  engine::MatchParameters parameters;
};

[[noreturn]] void Disagree(const char* what, int oneShot, int prepared) {
  std::fprintf(stderr, "%s: one-shot score %d, prepared score %d\n", what, oneShot, prepared);
  std::abort();
}

void Compare(const engine::FeatureSet& probe, const engine::FeatureSet& gallery, Workspace& w, const char* what) {
  engine::MatchResult one, two;
  const int oneShot = engine::MatchFeatureSets(probe, gallery, *w.workspace, w.parameters, one);
  engine::PrepareProbe(probe, *w.workspace, w.parameters);
  const int prepared = engine::MatchPreparedProbe(gallery, *w.workspace, w.parameters, two);
  if (oneShot != prepared) Disagree(what, oneShot, prepared);
  if (oneShot < 0 || oneShot > 9999) Disagree("score out of range", oneShot, prepared);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace w;
  static fuzzing::OwnedSet other;
  static const bool made = (fuzzing::RandomFeatures(11, 30, *other.set), true);
  (void)made;

  // The decoder is fed a copy of exactly `size` bytes, so that a read past the
  // end is caught.
  const std::unique_ptr<std::uint8_t[]> entry(new std::uint8_t[size]);
  std::memcpy(entry.get(), data, size);
  const bool valid = engine::ValidateCompactTemplate(entry.get(), size);
  if (valid && engine::CompactTemplateLength(entry.get(), size) > size) std::abort();
  fuzzing::OwnedSet decoded;
  const bool read = engine::DecodeCompactTemplate(*decoded.set, *decoded.global, entry.get(), size);
  if (valid && !read) {
    std::fprintf(stderr, "a validated entry did not decode\n");
    std::abort();
  }
  if (!read) return 0;
  Compare(*decoded.set, *other.set, w, "decoded probe");
  Compare(*other.set, *decoded.set, w, "decoded gallery");
  Compare(*decoded.set, *decoded.set, w, "decoded against itself");
  return 0;
}

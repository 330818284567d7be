// Golden outputs: the extractor's results on a fixed set of prints must not change by a single
// bit when its internals are reworked for speed. Each case records a digest of the input image
// (to tell a changed generator apart from a changed extractor), a digest of every working image
// the pipeline reports, and a digest of the final features.
//
// To record the tables anew after a deliberate change of behaviour, run the test with
// FP_GOLDEN_RECORD=1: it prints the rows in source form instead of comparing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/extract/extract.h"
#include "engine/features/feature_set.h"
#include "sim/fingers/synth.h"
#include "tools/imageio/imageio.h"

namespace engine {
namespace {

// FNV-1a, 64 bits.
class Digest {
 public:
  // Each byte is XORed in before the multiplication, so the order of bytes matters. The product
  // wraps modulo 2^64, which unsigned arithmetic guarantees. A size of zero leaves the digest
  // unchanged.
  void Bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      hash_ ^= p[i];
      hash_ *= 0x100000001b3ULL;
    }
  }
  // Widening to eight bytes keeps the digest independent of a field's own width: an int16_t 5 and
  // an int 5 hash alike. The bytes go in as they lie in memory, so the recorded tables hold for
  // machines of one byte order.
  void Int(std::int64_t value) { Bytes(&value, sizeof value); }
  void Text(std::string_view text) { Bytes(text.data(), text.size()); }
  // Hashing the size first tells a 2 x 8 picture from an 8 x 2 one with the same bytes. Going
  // through the row pointers leaves out whatever lies between rows.
  void Image(ImageView image) {
    Int(image.width);
    Int(image.height);
    for (int y = 0; y < image.height; ++y) Bytes(image.rows[y], static_cast<std::size_t>(image.width));
  }
  std::uint64_t value() const { return hash_; }

 private:
  // The usual FNV-1a starting value. Changing it, or the multiplier, invalidates the recorded
  // digests.
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// Folds every picture and candidate list of one extraction into one digest per stage name.
class StageDigests : public StageSink {
 public:
  // A stage reported more than once goes on in the same digest, so the order of its pictures
  // counts.
  void OnImage(std::string_view stage, ImageView image) override { Of(stage).Image(image); }
  void OnBlockMap(ImageView blocks) override { Of("block map").Image(blocks); }
  // The count comes first, and slots from count upwards are left out because their content is no
  // part of the result.
  void OnCandidates(std::string_view stage, const ExtractionResult& r) override {
    Digest& d = Of(stage);
    d.Int(r.count);
    for (int i = 0; i < r.count; ++i) {
      d.Int(r.x[i]);
      d.Int(r.y[i]);
      d.Int(r.angle[i]);
      d.Int(r.kind[i]);
      d.Int(r.spread[i]);
    }
  }
  // All stages together, in name order.
  std::uint64_t Combined() const {
    // The map iterates in sorted order, so the order in which stages first reported does not
    // matter here; a renamed, added or dropped stage does change the value.
    Digest all;
    for (const auto& [name, digest] : stages) {
      all.Text(name);
      all.Int(static_cast<std::int64_t>(digest.value()));
    }
    return all.value();
  }
  // std::less<> lets find take a string_view without building a string. Extract reads the map
  // directly to fill perStage.
  std::map<std::string, Digest, std::less<>> stages;

 private:
  // Creates the digest on a stage's first report. The reference stays valid while others are
  // added, since std::map does not move its nodes.
  Digest& Of(std::string_view stage) {
    auto it = stages.find(stage);
    if (it == stages.end()) it = stages.emplace(std::string(stage), Digest{}).first;
    return it->second;
  }
};

// The first three values are compared with the tables; perStage serves the printout that narrows a
// difference down to a stage.
struct Outcome {
  std::uint64_t input = 0, stages = 0, features = 0;
  std::map<std::string, std::uint64_t> perStage;
};

// Takes the pixels by value because the extractor receives writable row pointers; the caller's
// picture cannot change. The input digest is taken before extraction, so it describes the picture
// as drawn or read. pixels must hold at least width x height bytes.
Outcome Extract(int width, int height, std::vector<std::uint8_t> pixels) {
  Outcome outcome;
  Digest input;
  input.Int(width);
  input.Int(height);
  input.Bytes(pixels.data(), pixels.size());
  outcome.input = input.value();

  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * width;
  FeatureSet* set = nullptr;
  GlobalFeatures* global = nullptr;
  AllocateFeatureSet(&set, &global);
  // A fresh state per call keeps one print's result from depending on a state left by the prints
  // before it.
  ExtractorState state;
  StageDigests sink;
  const int accepted = ExtractFeatures(state, width, height, rows.data(), 100, set, global, 0, kQualityMode, &sink);

  Digest d;
  // The return value is hashed, not asserted, so whatever it is becomes part of the recorded
  // behaviour.
  d.Int(accepted);
  d.Int(set->count);
  for (int i = 0; i < set->count; ++i) {
    d.Int(set->x[i]);
    d.Int(set->y[i]);
    d.Int(set->angle[i]);
    d.Int(set->spread[i]);
    d.Int(set->kind[i]);
  }
  d.Int(set->mapColumns);
  d.Int(set->mapRows);
  // The whole map goes in, including the part outside mapColumns x mapRows, so stray bytes there
  // also show up as a change.
  d.Bytes(set->map, sizeof set->map);
  d.Int(global->ridgeDensity);
  d.Int(global->quality);
  d.Int(global->pointCount);
  for (int i = 0; i < global->pointCount; ++i) {
    d.Int(global->pointX[i]);
    d.Int(global->pointY[i]);
    d.Int(global->pointDirection[i]);
    d.Int(global->pointKind[i]);
  }
  FreeFeatureSet(set, global);
  outcome.features = d.value();
  outcome.stages = sink.Combined();
  for (const auto& [name, digest] : sink.stages) outcome.perStage[name] = digest.value();
  return outcome;
}

// The presence of the variable counts, not its value: FP_GOLDEN_RECORD=0 also switches to
// recording.
bool Recording() {
  return std::getenv("FP_GOLDEN_RECORD") != nullptr;
}

void PrintStages(const Outcome& o) {
  for (const auto& [name, value] : o.perStage)
    std::printf("    %-12s 0x%016llxULL\n", name.c_str(), static_cast<unsigned long long>(value));
}

// The first four fields identify the row, so rows may stand in any order; the digests follow.
struct GeneratedCase {
  int finger, impression, width, height;
  std::uint64_t input, stages, features;
};

// Prints of generator seed 77: fingers 0..5, two impressions each, at two sizes.
constexpr GeneratedCase kGenerated[] = {
    {0, 0, 330, 440, 0xae3a804f61ff5e38ULL, 0x01e75a9642f17585ULL, 0x7dddc0050abf0626ULL},
    {0, 1, 330, 440, 0x5b972094aede5fb6ULL, 0xdadc1a2ce8a77e6fULL, 0x31a0372c0623ebe9ULL},
    {1, 0, 330, 440, 0x6b0700e6d376133dULL, 0x40733360593fcc90ULL, 0x49b596a05055804aULL},
    {1, 1, 330, 440, 0x78c150af159ee7f9ULL, 0x896b0ed99868ad87ULL, 0x5522e3b90e49dce5ULL},
    {2, 0, 330, 440, 0x7fed9ffac55b33e9ULL, 0x0fcafd86e8c8e773ULL, 0x94ae939b3b31073eULL},
    {2, 1, 330, 440, 0xad30a4c785c3b3a0ULL, 0x87bc82a241a3dc4bULL, 0x01dc6f9ba7f90db3ULL},
    {3, 0, 330, 440, 0x9d34272bc6b79848ULL, 0x005c75ee282a14b1ULL, 0xd9a8952fbe1a38c8ULL},
    {3, 1, 330, 440, 0x90487e3630c0d67aULL, 0x3e9cbac03240124dULL, 0xfd86820e1b75aa1eULL},
    {4, 0, 330, 440, 0x2b71b6e41814b02bULL, 0x3ffe1153f663b58bULL, 0x5b99789e48d59788ULL},
    {4, 1, 330, 440, 0x92a04ec0ab48fc15ULL, 0xf2865bc360290e31ULL, 0xe44771a27b51a8e9ULL},
    {5, 0, 330, 440, 0xa030f35de0e25f2dULL, 0x02ddde4c02622704ULL, 0x465ca69fca2e3f16ULL},
    {5, 1, 330, 440, 0x73ba56337004336fULL, 0x82ff5547f2a4f8e0ULL, 0xdd09521b7e176826ULL},
    {0, 0, 440, 550, 0x55075ab553f92605ULL, 0xbceab1cbc90111eeULL, 0x4a41cc968f1fc3f6ULL},
    {0, 1, 440, 550, 0xab5f3b136d7e7030ULL, 0x774add75e45cf604ULL, 0xa98f5adae5098c01ULL},
    {1, 0, 440, 550, 0xdb6862e284c2e1e2ULL, 0x084a9069e34e6eadULL, 0x725a2e1c9c487671ULL},
    {1, 1, 440, 550, 0xc0e75ba8e868420eULL, 0x5491e6d966899ce8ULL, 0x5207a97d5600255aULL},
    {2, 0, 440, 550, 0x5d121f7f14c1a8a4ULL, 0xac0ff685c50c9be5ULL, 0x1d530a1f5cd6f0dfULL},
    {2, 1, 440, 550, 0x2bad1746ff2d9555ULL, 0x3c9257f547133c43ULL, 0x5fd234f91668b2acULL},
    {3, 0, 440, 550, 0x19b8eacfdacd4f10ULL, 0xe02ca3689cca90dbULL, 0xe4c931dcf27d5e9cULL},
    {3, 1, 440, 550, 0xbbae87e3c1ada1caULL, 0xb148544c23a4a45cULL, 0x02a508a8a587e2ecULL},
    {4, 0, 440, 550, 0x2c7e3d756525ab45ULL, 0xf2a22b92e0feb62bULL, 0x26328e814d2b090eULL},
    {4, 1, 440, 550, 0x027821219523e02fULL, 0xe7cea74acf9be00cULL, 0x18c79e2579cdc433ULL},
    {5, 0, 440, 550, 0xbc6f061432b9414fULL, 0x1b1e3f677afdf3abULL, 0x493e620f1a94e050ULL},
    {5, 1, 440, 550, 0xb483c7a18284653eULL, 0x1d5d9b8c97224edbULL, 0x6cd1363ba5b1486dULL},
};

TEST(GoldenOutput, GeneratedPrintsGiveTheRecordedFeatures) {
  int compared = 0;
  for (int size = 0; size < 2; ++size) {
    const int width = size == 0 ? 330 : 440;
    const int height = size == 0 ? 440 : 550;
    for (int finger = 0; finger < 6; ++finger) {
      const sim::MasterFinger master = sim::MakeMaster(77, finger);
      for (int impression = 0; impression < 2; ++impression) {
        sim::ImpressionOptions options;
        options.width = width;
        options.height = height;
        const sim::Impression print = sim::MakeImpression(master, impression, options);
        const Outcome o = Extract(print.image.width, print.image.height, print.image.pixels);
        // Recording ends the round before any comparison. The row fits kGenerated as printed; the
        // stage lines after it are for reading and do not belong in the table.
        if (Recording()) {
          std::printf("    {%d, %d, %d, %d, 0x%016llxULL, 0x%016llxULL, 0x%016llxULL},\n", finger, impression, width,
                      height, static_cast<unsigned long long>(o.input), static_cast<unsigned long long>(o.stages),
                      static_cast<unsigned long long>(o.features));
          PrintStages(o);
          continue;
        }
        const GeneratedCase* expected = nullptr;
        for (const GeneratedCase& c : kGenerated)
          if (c.finger == finger && c.impression == impression && c.width == width && c.height == height) expected = &c;
        // A combination without a row ends the test here, so enlarging the loops requires new
        // rows.
        ASSERT_NE(expected, nullptr) << "no recorded digests for finger " << finger << " impression " << impression;
        SCOPED_TRACE("finger " + std::to_string(finger) + " impression " + std::to_string(impression) + " at " +
                     std::to_string(width) + "x" + std::to_string(height));
        if (o.input != expected->input) continue;  // the generator changed: nothing to judge here
        ++compared;
        EXPECT_EQ(o.stages, expected->stages) << "a working image changed";
        EXPECT_EQ(o.features, expected->features) << "the features changed";
        // The tables hold a single digest for all stages together. To find the stage that changed,
        // compare this list with one recorded before the change.
        if (o.stages != expected->stages || o.features != expected->features) PrintStages(o);
      }
    }
  }
  // If no input matched, nothing was tested, and a skip says so where a pass would mislead. When
  // only some inputs differ, those prints are left out silently.
  if (!Recording() && compared == 0) GTEST_SKIP() << "the print generator no longer draws the recorded prints";
}

struct SampleCase {
  const char* file;
  std::uint64_t input, stages, features;
};

constexpr SampleCase kSamples[] = {
    {"fvc2002/DB1_B/101_1.tif", 0xf53e36c1300766a5ULL, 0x3b6a9347dfa6eb87ULL, 0x552462bcda350b09ULL},
    {"fvc2002/DB2_B/102_3.tif", 0x3f05d6be4dc9552eULL, 0x9e98f78064c8282eULL, 0x26da36cb10acf307ULL},
    {"fvc2002/DB3_B/105_2.tif", 0x4a8a9d388dbe0389ULL, 0xe11b6a78222e7213ULL, 0x61219712836f65d9ULL},
    {"fvc2000/DB1_B/103_5.tif", 0x4f3638c723b16e41ULL, 0x1ba1e0a63247ba75ULL, 0xe2a2cee37111c3d6ULL},
};

TEST(GoldenOutput, SampleImagesGiveTheRecordedFeatures) {
  const char* data = std::getenv("FP_SHARED_DATA");
  const std::filesystem::path root = data ? data : "/work/shared/data";
  if (!std::filesystem::exists(root / "fvc2002")) GTEST_SKIP() << "sample images not present";
  // These names must match rows of kSamples; one without a row fails at the lookup below, except
  // when recording.
  for (const char* file :
       {"fvc2002/DB1_B/101_1.tif", "fvc2002/DB2_B/102_3.tif", "fvc2002/DB3_B/105_2.tif", "fvc2000/DB1_B/103_5.tif"}) {
    imageio::GreyImage image;
    std::string error;
    // An unreadable file is left out; a recording run prints it as a source comment with the
    // reason.
    if (!imageio::ReadImage((root / file).string(), image, error)) {
      if (Recording()) std::printf("    // %s: %s\n", file, error.c_str());
      continue;
    }
    const Outcome o = Extract(image.width, image.height, image.pixels);
    if (Recording()) {
      std::printf("    {\"%s\", 0x%016llxULL, 0x%016llxULL, 0x%016llxULL},\n", file,
                  static_cast<unsigned long long>(o.input), static_cast<unsigned long long>(o.stages),
                  static_cast<unsigned long long>(o.features));
      PrintStages(o);
      continue;
    }
    SCOPED_TRACE(file);
    const SampleCase* expected = nullptr;
    for (const SampleCase& c : kSamples)
      if (std::string(c.file) == file) expected = &c;
    ASSERT_NE(expected, nullptr);
    // A stored file should not vary, so unlike a generated print a different input fails the test
    // and ends it.
    ASSERT_EQ(o.input, expected->input) << "the sample image differs from the recorded one";
    EXPECT_EQ(o.stages, expected->stages) << "a working image changed";
    EXPECT_EQ(o.features, expected->features) << "the features changed";
    if (o.stages != expected->stages || o.features != expected->features) PrintStages(o);
  }
}

}  // namespace
}  // namespace engine

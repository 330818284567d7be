// Identification speed and end-to-end accuracy of the engine with the SQLite template
// database, on generated fingers.
//
// The galleries of 1 000 and 10 000 records are built once and kept as database files
// (FP_BENCH_DATA, default build/bench_data): 40 generated fingers are captured and extracted; every
// record is one of them moved, turned, with jittered and partly dropped minutiae, so that
// each record costs the matcher what a different finger would. The probe is a finger that
// is not in the gallery, so every record is compared (the slowest identification).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/adapter/engine_context.h"
#include "engine/adapter/engine_interface.h"
#include "engine/adapter/gallery_cache.h"
#include "engine/template/compact_template.h"
#include "engine/template/enrollment_template.h"
#include "host/service/engine_module.h"
#include "host/service/sample_builder.h"
#include "host/service/service_pipeline.h"
#include "host/storage/identity_key.h"
#include "host/storage/storage_adapter.h"
#include "sim/fingers/synth.h"

namespace {

using host::Bytes;

constexpr std::uint64_t kGallerySeed = 4242;
constexpr int kBaseFingers = 40;

Bytes Sample(std::uint64_t seed, int finger, int impression) {
  sim::ImpressionOptions options;
  options.width = 300;
  options.height = 400;
  const auto im = sim::MakeImpression(sim::MakeMaster(seed, finger), impression, options);
  return host::BuildSample(im.image.pixels, im.image.width, im.image.height);
}

WINBIO_IDENTITY Person(std::uint32_t n) {
  return host::GuidIdentity(GUID{n, 0xBE, 0xEF, {1, 2, 3, 4, 5, 6, 7, 8}});
}

std::unique_ptr<host::EngineModule> LinkedEngine() {
  std::unique_ptr<host::EngineModule> module;
  std::string error;
  host::EngineModule::FromQuery(&engine::QueryEngineInterface, module, error);
  return module;
}

std::unique_ptr<host::ServicePipeline> OpenPipeline(const host::EngineModule& module, const std::string& path) {
  host::StorageOptions options;
  options.path = path;
  std::unique_ptr<host::ServicePipeline> pipeline;
  host::ServicePipeline::Create(
      module, [&](WINBIO_PIPELINE* p) { return host::AttachSqliteStorage(p, options); }, pipeline);
  return pipeline;
}

// Features of one accepted sample, copied out of the engine context (null pair on failure).
engine::FeaturePair FeaturesOf(host::ServicePipeline& pipeline, const Bytes& sample) {
  engine::FeaturePair pair;
  Bytes copy = sample;
  WINBIO_REJECT_DETAIL reject = 0;
  WINBIO_PIPELINE* p = pipeline.get();
  pipeline.engine().ClearContext(p);
  pipeline.engine().AcceptSampleData(p, reinterpret_cast<WINBIO_BIR*>(copy.data()), copy.size(), WINBIO_PURPOSE_ENROLL,
                                     &reject);
  const engine::EngineContext& c = *engine::ContextOf(p);
  if (!c.current.held() || !engine::_AdapterAllocateFeatures(pair)) return pair;
  engine::CopyFeatureSet(*c.current.features, *pair.features);
  pair.global->ridgeDensity = c.current.global->ridgeDensity;
  return pair;
}

// A record that costs the matcher what another finger would: the base moved and turned,
// its minutiae jittered and about one in seven dropped.
Bytes DerivedTemplate(const engine::FeatureSet& base, std::uint8_t density, std::mt19937& rng) {
  engine::FeaturePair pair;
  engine::_AdapterAllocateFeatures(pair);
  engine::FeatureSet& f = *pair.features;
  engine::CopyFeatureSet(base, f);
  std::uniform_real_distribution<double> turn(-0.6, 0.6);
  std::uniform_int_distribution<int> shift(-24, 24), jitter(-2, 2), angleJitter(-6, 6), drop(0, 6);
  const double t = turn(rng);
  const double cx = 8.0 * f.mapColumns, cy = 8.0 * f.mapRows;
  const int dx = shift(rng), dy = shift(rng);
  int kept = 0;
  for (int i = 0; i < f.count; ++i) {
    if (drop(rng) == 0) continue;
    const double x = f.x[i] - cx, y = f.y[i] - cy;
    const int nx = static_cast<int>(std::lround(cx + x * std::cos(t) - y * std::sin(t))) + dx + jitter(rng);
    const int ny = static_cast<int>(std::lround(cy + x * std::sin(t) + y * std::cos(t))) + dy + jitter(rng);
    if (nx < 0 || ny < 0 || nx >= 16 * f.mapColumns || ny >= 16 * f.mapRows) continue;
    f.x[kept] = static_cast<std::int16_t>(nx);
    f.y[kept] = static_cast<std::int16_t>(ny);
    // Turning the image clockwise by t lowers the counter-clockwise minutia angle by t.
    const int angle = f.angle[i] - static_cast<int>(std::lround(t * 180.0 / M_PI)) + angleJitter(rng);
    f.angle[kept] = static_cast<std::int16_t>(((angle % 360) + 360) % 360);
    f.kind[kept] = f.kind[i];
    f.spread[kept] = f.spread[i];
    ++kept;
  }
  f.count = kept;
  engine::ExtractorState state;
  Bytes entry(engine::kMaxTemplateSize);
  const std::size_t length = engine::EncodeCompactTemplate(state, f, density, entry.data(), entry.size());
  Bytes tmpl;
  if (length != 0) engine::AppendEnrollmentEntry(tmpl, entry.data(), length);
  return tmpl;
}

// FP_BENCH_DATA, else bench_data/ in the build tree (beside bin/), made when missing.
std::string DataDirectory() {
  const char* dir = std::getenv("FP_BENCH_DATA");
  if (dir != nullptr && *dir != '\0') return dir;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "/tmp";
  const std::filesystem::path data = self.parent_path().parent_path() / "bench_data";
  std::filesystem::create_directories(data, error);
  return error ? "/tmp" : data.string();
}

// The gallery database of `records` records, built on first use.
std::string Gallery(int records) {
  const std::string path = DataDirectory() + "/fp_bench_identify_" + std::to_string(records) + ".db";
  host::StorageOptions options;
  options.path = path;
  options.create = false;
  std::unique_ptr<host::RecordDatabase> existing;
  std::size_t count = 0;
  if (SUCCEEDED(host::RecordDatabase::Open(options, existing)) && SUCCEEDED(existing->Count(count)) &&
      count == static_cast<std::size_t>(records)) {
    return path;
  }
  existing.reset();
  std::filesystem::remove(path);

  auto module = LinkedEngine();
  auto pipeline = OpenPipeline(*module, host::kInMemoryDatabase);
  std::vector<engine::FeaturePair> bases;
  for (int finger = 0; static_cast<int>(bases.size()) < kBaseFingers && finger < 4 * kBaseFingers; ++finger) {
    engine::FeaturePair pair = FeaturesOf(*pipeline, Sample(kGallerySeed, finger, 1));
    if (pair.held()) bases.push_back(std::move(pair));
  }
  options.create = true;
  std::unique_ptr<host::RecordDatabase> db;
  host::RecordDatabase::Open(options, db);
  std::mt19937 rng(7);
  for (int i = 0; i < records; ++i) {
    const engine::FeaturePair& base = bases[static_cast<std::size_t>(i) % bases.size()];
    Bytes tmpl = DerivedTemplate(*base.features, base.global->ridgeDensity, rng);
    if (tmpl.empty()) {
      --i;
      continue;
    }
    db->Add(Person(static_cast<std::uint32_t>(i + 1)), 1, tmpl.data(), tmpl.size(), nullptr, 0);
  }
  return path;
}

// The identification slot alone: the probe's features are in place, every record is read
// from the database and compared. The first identification decodes and prepares every record
// (reported as cold_ms); the timed ones find them kept. Arguments: records, threads (0 = all
// cores). Process CPU time counts every thread.
void BM_IdentifySlot(benchmark::State& state) {
  const std::string path = Gallery(static_cast<int>(state.range(0)));
  auto module = LinkedEngine();
  auto pipeline = OpenPipeline(*module, path);
  Bytes probe = Sample(kGallerySeed + 1, 0, 2);
  WINBIO_REJECT_DETAIL reject = 0;
  WINBIO_PIPELINE* p = pipeline->get();
  pipeline->engine().AcceptSampleData(p, reinterpret_cast<WINBIO_BIR*>(probe.data()), probe.size(),
                                      WINBIO_PURPOSE_IDENTIFY, &reject);
  engine::ContextOf(p)->identifyThreads = static_cast<unsigned>(state.range(1));
  auto identify = [&] {
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sub = 0;
    UCHAR* payload = nullptr;
    SIZE_T size = 0;
    return pipeline->engine().IdentifyFeatureSet(p, &id, &sub, &payload, &size, &payload, &size, &reject);
  };
  const auto coldStart = std::chrono::steady_clock::now();
  HRESULT hr = identify();
  const double coldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - coldStart).count();
  for (auto _ : state) {
    hr = identify();
    benchmark::DoNotOptimize(hr);
  }
  const engine::EngineContext& context = *engine::ContextOf(p);
  const std::size_t kept = context.identify ? context.identify->gallery.keptBytes() : 0;
  state.counters["records"] = static_cast<double>(state.range(0));
  state.counters["cold_ms"] = coldMs;
  state.counters["kept_MB"] = static_cast<double>(kept) / (1 << 20);
  state.counters["kept_B_per_record"] = static_cast<double>(kept) / static_cast<double>(state.range(0));
  state.counters["unknown"] = hr == WINBIO_E_UNKNOWN_ID ? 1 : 0;
  state.SetLabel(HResultName(hr));
}
BENCHMARK(BM_IdentifySlot)
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// What a user waits for: sample acceptance (resampling and extraction) and identification.
void BM_IdentifyEndToEnd(benchmark::State& state) {
  const std::string path = Gallery(static_cast<int>(state.range(0)));
  auto module = LinkedEngine();
  auto pipeline = OpenPipeline(*module, path);
  const Bytes probe = Sample(kGallerySeed + 1, 0, 2);
  HRESULT hr = S_OK;
  for (auto _ : state) {
    host::IdentifyOutcome outcome;
    hr = pipeline->Identify(probe, outcome);
    benchmark::DoNotOptimize(hr);
  }
  state.SetLabel(HResultName(hr));
}
BENCHMARK(BM_IdentifyEndToEnd)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Enrollment (two impressions), verification and identification of 100 generated fingers
// through the service road: genuine probes are a third impression of each finger, impostor
// trials verify every probe against every other enrolled finger.
void BM_Accuracy100(benchmark::State& state) {
  constexpr int kFingers = 100;
  constexpr std::uint64_t kSeed = 9100;
  double enrolled = 0, refusedAsDuplicate = 0, refusedAsUnusable = 0, falseRejects = 0, falseAccepts = 0,
         impostorTrials = 0, rank1 = 0, wrongIdentity = 0, missed = 0, failedProbes = 0;
  for (auto _ : state) {
    auto module = LinkedEngine();
    auto pipeline = OpenPipeline(*module, host::kInMemoryDatabase);
    std::vector<Bytes> probes(kFingers);
    std::vector<bool> isEnrolled(kFingers, false);
    for (int f = 0; f < kFingers; ++f) {
      host::EnrollOutcome outcome;
      const HRESULT hr = pipeline->Enroll(host::SamplesFromList({Sample(kSeed, f, 1), Sample(kSeed, f, 2)}),
                                          Person(static_cast<std::uint32_t>(f)), 1, {}, outcome, {2});
      isEnrolled[static_cast<std::size_t>(f)] = SUCCEEDED(hr);
      enrolled += SUCCEEDED(hr) ? 1 : 0;
      refusedAsDuplicate += hr == WINBIO_E_DUPLICATE_ENROLLMENT ? 1 : 0;
      refusedAsUnusable += hr == WINBIO_E_BAD_CAPTURE ? 1 : 0;
      probes[static_cast<std::size_t>(f)] = Sample(kSeed, f, 3);
    }
    const WINBIO_ENGINE_INTERFACE& e = pipeline->engine();
    WINBIO_PIPELINE* p = pipeline->get();
    for (int f = 0; f < kFingers; ++f) {
      host::IdentifyOutcome who;
      const HRESULT identified = pipeline->Identify(probes[static_cast<std::size_t>(f)], who);
      if (identified == S_OK && host::SameIdentity(who.identity, Person(static_cast<std::uint32_t>(f))))
        ++rank1;
      else if (identified == S_OK)
        ++wrongIdentity;
      else if (identified == WINBIO_E_UNKNOWN_ID)
        ++missed;
      else
        ++failedProbes;
      // One acceptance, then verification against every enrolled finger.
      Bytes copy = probes[static_cast<std::size_t>(f)];
      WINBIO_REJECT_DETAIL reject = 0;
      e.ClearContext(p);
      e.AcceptSampleData(p, reinterpret_cast<WINBIO_BIR*>(copy.data()), copy.size(), WINBIO_PURPOSE_VERIFY, &reject);
      for (int g = 0; g < kFingers; ++g) {
        if (!isEnrolled[static_cast<std::size_t>(g)]) continue;
        WINBIO_IDENTITY id = Person(static_cast<std::uint32_t>(g));
        BOOLEAN match = FALSE;
        UCHAR* payload = nullptr;
        SIZE_T size = 0;
        e.VerifyFeatureSet(p, &id, 1, &match, &payload, &size, &payload, &size, &reject);
        if (g == f) {
          falseRejects += match ? 0 : 1;
        } else {
          ++impostorTrials;
          falseAccepts += match ? 1 : 0;
        }
      }
    }
  }
  state.counters["enrolled"] = enrolled;
  state.counters["refused_duplicate"] = refusedAsDuplicate;
  state.counters["refused_unusable"] = refusedAsUnusable;
  state.counters["FRR_pct"] = enrolled > 0 ? 100.0 * falseRejects / enrolled : 0;
  state.counters["FAR_pct"] = impostorTrials > 0 ? 100.0 * falseAccepts / impostorTrials : 0;
  state.counters["false_accepts"] = falseAccepts;
  state.counters["impostor_trials"] = impostorTrials;
  state.counters["identified_pct"] = rank1;
  state.counters["wrong_identity"] = wrongIdentity;
  state.counters["not_found"] = missed;
  state.counters["failed_probes"] = failedProbes;
}
BENCHMARK(BM_Accuracy100)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

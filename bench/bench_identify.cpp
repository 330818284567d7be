// Identification speed and end-to-end accuracy of the engine with the SQLite template
// database, on generated fingers.
//
// The galleries of 1 000 and 10 000 records are made of distinct generated fingers: finger
// f of the gallery set is generated (master, one impression), accepted by the engine and
// kept as its one-entry template. Making a finger costs about 0.2 s, so the templates are
// kept in bench_data/ of the build tree (FP_BENCH_DATA overrides) as they are made, over
// every core; an interrupted run resumes where it stopped, and the first full run makes
// 10 000 fingers once (about 35 core-minutes). The record databases are built from that
// file. The probe is a finger that is not in the gallery, so every record is compared (the
// slowest identification).
#include <benchmark/benchmark.h>

#include <chrono>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// The one-entry enrollment template of a feature set (empty when it does not encode); the
// encoder may shrink the set to fit.
Bytes TemplateOf(engine::FeatureSet& features, std::uint8_t density) {
  engine::ExtractorState state;
  Bytes entry(engine::kMaxTemplateSize);
  const std::size_t length = engine::EncodeCompactTemplate(state, features, density, entry.data(), entry.size());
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

// The kept finger templates: per finger its number (32 bits), the template length (16 bits)
// and the template, little-endian, in the order they were made. A finger the engine refuses
// is kept with length 0 so that it is not made again.
std::string FingerFile() {
  return DataDirectory() + "/fp_bench_fingers_" + std::to_string(kGallerySeed) + ".bin";
}

std::map<std::uint32_t, Bytes> ReadFingers(const std::string& path) {
  std::map<std::uint32_t, Bytes> fingers;
  std::ifstream in(path, std::ios::binary);
  for (;;) {
    std::uint8_t head[6];
    if (!in.read(reinterpret_cast<char*>(head), sizeof(head))) break;
    const std::uint32_t finger = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    Bytes tmpl(static_cast<std::size_t>(head[4] | head[5] << 8));
    if (!in.read(reinterpret_cast<char*>(tmpl.data()), static_cast<std::streamsize>(tmpl.size()))) break;
    fingers[finger] = std::move(tmpl);
  }
  return fingers;
}

// Makes the fingers below `fingers` that the file does not hold yet, over every core, and
// appends each as it is done.
void MakeMissingFingers(const std::string& path, std::uint32_t fingers) {
  const std::map<std::uint32_t, Bytes> have = ReadFingers(path);
  std::vector<std::uint32_t> missing;
  for (std::uint32_t f = 0; f < fingers; ++f)
    if (have.find(f) == have.end()) missing.push_back(f);
  if (missing.empty()) return;
  // Rewritten from what was read whole, so a record cut short by an interruption goes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mutex lock;
  auto append = [&](std::uint32_t finger, const Bytes& tmpl) {
    const std::uint8_t head[6] = {static_cast<std::uint8_t>(finger),       static_cast<std::uint8_t>(finger >> 8),
                                  static_cast<std::uint8_t>(finger >> 16), static_cast<std::uint8_t>(finger >> 24),
                                  static_cast<std::uint8_t>(tmpl.size()),  static_cast<std::uint8_t>(tmpl.size() >> 8)};
    out.write(reinterpret_cast<const char*>(head), sizeof(head));
    out.write(reinterpret_cast<const char*>(tmpl.data()), static_cast<std::streamsize>(tmpl.size()));
  };
  for (const auto& [finger, tmpl] : have) append(finger, tmpl);
  out.flush();
  std::fprintf(stderr, "making %zu generated fingers into %s\n", missing.size(), path.c_str());
  std::atomic<std::size_t> next{0}, done{0};
  auto work = [&] {
    auto module = LinkedEngine();
    auto pipeline = OpenPipeline(*module, host::kInMemoryDatabase);
    for (std::size_t at = next++; at < missing.size(); at = next++) {
      const std::uint32_t finger = missing[at];
      engine::FeaturePair pair = FeaturesOf(*pipeline, Sample(kGallerySeed, static_cast<int>(finger), 1));
      const Bytes tmpl = pair.held() ? TemplateOf(*pair.features, pair.global->ridgeDensity) : Bytes{};
      const std::lock_guard<std::mutex> hold(lock);
      append(finger, tmpl);
      if (++done % 500 == 0) {
        out.flush();
        std::fprintf(stderr, "  %zu of %zu\n", done.load(), missing.size());
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < std::max(1u, std::thread::hardware_concurrency()); ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
}

// `records` templates of distinct fingers, in finger order (refused fingers passed over).
std::vector<Bytes> FingerTemplates(std::size_t records) {
  const std::string path = FingerFile();
  // Refused fingers are rare: ask for a few more than needed, then more if still short.
  for (std::uint32_t fingers = static_cast<std::uint32_t>(records + records / 64 + 8);; fingers += 64) {
    MakeMissingFingers(path, fingers);
    std::vector<Bytes> templates;
    for (auto& [finger, tmpl] : ReadFingers(path)) {
      if (finger >= fingers || tmpl.empty()) continue;
      templates.push_back(std::move(tmpl));
      if (templates.size() == records) return templates;
    }
  }
}

// The gallery database of `records` records, built on first use.
std::string Gallery(int records) {
  const std::string path = DataDirectory() + "/fp_bench_fingers_" + std::to_string(records) + ".db";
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
  const std::vector<Bytes> templates = FingerTemplates(static_cast<std::size_t>(records));
  options.create = true;
  std::unique_ptr<host::RecordDatabase> db;
  host::RecordDatabase::Open(options, db);
  for (std::size_t i = 0; i < templates.size(); ++i)
    db->Add(Person(static_cast<std::uint32_t>(i + 1)), 1, templates[i].data(), templates[i].size(), nullptr, 0);
  return path;
}

// The identification slot alone: the probe's features are in place, every record is read
// from the database and compared. The probe is the first finger of another generated set
// that matches no record (reported as probe_finger), so every record is compared, the
// slowest identification: among 10 000 distinct fingers a false match at the threshold can
// occur and would stop the walk early. The first identification decodes and prepares every
// record (reported as cold_ms); the timed ones find them kept. Arguments: records, threads
// (0 = all cores). Process CPU time counts every thread.
void BM_IdentifySlot(benchmark::State& state) {
  const std::string path = Gallery(static_cast<int>(state.range(0)));
  auto module = LinkedEngine();
  auto pipeline = OpenPipeline(*module, path);
  WINBIO_REJECT_DETAIL reject = 0;
  WINBIO_PIPELINE* p = pipeline->get();
  engine::ContextOf(p)->identifyThreads = static_cast<unsigned>(state.range(1));
  auto identify = [&] {
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sub = 0;
    UCHAR* payload = nullptr;
    SIZE_T size = 0;
    return pipeline->engine().IdentifyFeatureSet(p, &id, &sub, &payload, &size, &payload, &size, &reject);
  };
  constexpr int kProbeTries = 16;
  HRESULT hr = S_OK;
  double coldMs = 0;
  int probeFinger = 0;
  for (;; ++probeFinger) {
    Bytes probe = Sample(kGallerySeed + 1, probeFinger, 2);
    pipeline->engine().AcceptSampleData(p, reinterpret_cast<WINBIO_BIR*>(probe.data()), probe.size(),
                                        WINBIO_PURPOSE_IDENTIFY, &reject);
    const auto start = std::chrono::steady_clock::now();
    hr = identify();
    if (probeFinger == 0)
      coldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (hr == WINBIO_E_UNKNOWN_ID || probeFinger + 1 == kProbeTries) break;
  }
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
  state.counters["probe_finger"] = probeFinger;
  state.SetLabel(HResultName(hr));
}
BENCHMARK(BM_IdentifySlot)
    ->Args({1000, 1})
    ->Args({1000, 0})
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

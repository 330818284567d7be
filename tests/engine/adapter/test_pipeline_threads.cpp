// Pipelines on several threads at once, as the biometric service runs one per
// biometric unit: each accepts generated samples (extraction), enrolls them,
// verifies and identifies. Every thread must get exactly what the same work
// gets on one thread. Run under the thread sanitizer by .ci/tsan.sh.
#include <gtest/gtest.h>

#include <thread>

#include "tests/engine/adapter/slot_fixture.h"

namespace {

using fixture::Bytes;

struct PipelineRun {
  std::vector<HRESULT> results;
  bool operator==(const PipelineRun&) const = default;
};

// One pipeline's work: enroll one impression of `finger`, then verify and
// identify another.
PipelineRun Work(int finger, const std::vector<Bytes>& samples) {
  PipelineRun run;
  WINBIO_ENGINE_INTERFACE* e = nullptr;
  engine::QueryEngineInterface(&e);
  WINBIO_PIPELINE p{};
  p.EngineHandle = INVALID_HANDLE_VALUE;
  p.StorageHandle = INVALID_HANDLE_VALUE;
  p.EngineInterface = e;
  run.results.push_back(e->Attach(&p));
  host::StorageOptions options;
  options.path = host::kInMemoryDatabase;
  run.results.push_back(host::AttachSqliteStorage(&p, options));
  auto accept = [&](const Bytes& sample) {
    Bytes copy = sample;
    WINBIO_REJECT_DETAIL reject = 0;
    run.results.push_back(e->AcceptSampleData(&p, reinterpret_cast<WINBIO_BIR*>(copy.data()), copy.size(),
                                              WINBIO_PURPOSE_ENROLL, &reject));
  };
  WINBIO_REJECT_DETAIL reject = 0;
  run.results.push_back(e->CreateEnrollment(&p));
  accept(samples[0]);
  run.results.push_back(e->UpdateEnrollment(&p, &reject));
  WINBIO_IDENTITY id = fixture::Person(static_cast<std::uint32_t>(finger));
  run.results.push_back(e->CommitEnrollment(&p, &id, 2, nullptr, 0));
  accept(samples[1]);
  BOOLEAN match = FALSE;
  UCHAR* payload = nullptr;
  SIZE_T size = 0;
  UCHAR* hash = nullptr;
  SIZE_T hashSize = 0;
  run.results.push_back(e->VerifyFeatureSet(&p, &id, 2, &match, &payload, &size, &hash, &hashSize, &reject));
  WINBIO_IDENTITY found{};
  WINBIO_BIOMETRIC_SUBTYPE sub = 0;
  run.results.push_back(e->IdentifyFeatureSet(&p, &found, &sub, &payload, &size, &hash, &hashSize, &reject));
  e->Detach(&p);
  host::SqliteStorageInterface()->Detach(&p);
  return run;
}

TEST(PipelineThreads, PipelinesOnSeveralThreadsGetWhatOneThreadGets) {
  constexpr int kThreads = 2;
  std::vector<std::vector<Bytes>> samples(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i <= 2; ++i) samples[t].push_back(fixture::FingerSample(10 + t, i));
  std::vector<PipelineRun> alone(kThreads), together(kThreads);
  for (int t = 0; t < kThreads; ++t) alone[t] = Work(10 + t, samples[t]);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { together[t] = Work(10 + t, samples[t]); });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(together[t], alone[t]) << "pipeline " << t;
    EXPECT_EQ(alone[t].results.front(), S_OK);
  }
}

}  // namespace

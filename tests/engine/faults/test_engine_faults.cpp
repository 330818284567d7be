// Out-of-memory runs of the engine, the way SQLite tests its allocator: every
// operation runs once without faults, then again with allocation 1, 2, 3, ...
// failing (once, or from then on) until a run completes without the fault
// firing. Each faulted run must end in E_OUTOFMEMORY or in the fault-free
// outcome (or, for a sample, in the documented "no usable features"), leave no
// block behind after Detach and leave the stored records as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/engine_context.h"
#include "engine/adapter/engine_interface.h"
#include "tests/engine/adapter/slot_fixture.h"
#include "tests/engine/faults/allocation_faults.h"

namespace {

using fixture::Bytes;

constexpr WINBIO_BIOMETRIC_SUBTYPE kFinger = WINBIO_ANSI_381_POS_RH_INDEX_FINGER;

// A storage adapter whose queries allocate nothing (room for every record and
// result is reserved up front), so that injected failures land in the engine;
// AddRecord answers E_OUTOFMEMORY when its copy fails.
class QuietStorage {
 public:
  // Owns its template bytes, unlike WINBIO_STORAGE_RECORD, which only points to them.
  struct Record {
    WINBIO_IDENTITY identity;
    WINBIO_BIOMETRIC_SUBTYPE subFactor;
    Bytes templateBlob;
  };

  // Fills the function table with lambdas that capture nothing, as plain function pointers
  // require. Each finds its object through the pipeline's StorageContext, so AttachTo must have
  // run before any of them is called.
  QuietStorage() {
    // Sixteen is ample for the two stored records and the one an enrollment adds. Beyond that,
    // push_back would allocate, and an injected failure could strike inside a query, which does
    // not catch it.
    records.reserve(16);
    results_.reserve(16);
    table_.Detach = [](WINBIO_PIPELINE*) { return S_OK; };
    table_.ClearContext = [](WINBIO_PIPELINE* p) { return Of(p).results_.clear(), S_OK; };
    table_.AddRecord = [](WINBIO_PIPELINE* p, WINBIO_STORAGE_RECORD* r) { return Of(p).Add(*r); };
    // Compares the identities as raw bytes, so the bytes that an identity's type leaves unused
    // must agree too.
    table_.QueryBySubject = [](WINBIO_PIPELINE* p, WINBIO_IDENTITY* id, WINBIO_BIOMETRIC_SUBTYPE f) {
      return Of(p).Query(
          [&](const Record& r) { return std::memcmp(&r.identity, id, sizeof *id) == 0 && r.subFactor == f; });
    };
    // Ignores the finger and the index values and offers every record, which leaves all the
    // comparing to the engine.
    table_.QueryByContent = [](WINBIO_PIPELINE* p, WINBIO_BIOMETRIC_SUBTYPE, ULONG*, SIZE_T) {
      return Of(p).Query([](const Record&) { return true; });
    };
    // Counts the results of the last query, not the stored records.
    table_.GetRecordCount = [](WINBIO_PIPELINE* p, SIZE_T* n) { return *n = Of(p).results_.size(), S_OK; };
    table_.FirstRecord = [](WINBIO_PIPELINE* p) {
      Of(p).cursor_ = 0;
      return Of(p).results_.empty() ? WINBIO_E_DATABASE_NO_RESULTS : S_OK;
    };
    table_.NextRecord = [](WINBIO_PIPELINE* p) {
      QuietStorage& s = Of(p);
      // Steps first and compares afterwards: with two results the cursor goes 0, 1, 2, and the
      // step to 2 reports the end. GetCurrentRecord then refuses as well.
      return ++s.cursor_ < s.results_.size() ? S_OK : WINBIO_E_DATABASE_NO_MORE_RECORDS;
    };
    // Hands out pointers into the stored record instead of copies, which keeps the call free of
    // allocations. They hold only as long as the record stays in place.
    table_.GetCurrentRecord = [](WINBIO_PIPELINE* p, WINBIO_STORAGE_RECORD* out) {
      QuietStorage& s = Of(p);
      if (s.cursor_ >= s.results_.size()) return WINBIO_E_DATABASE_NO_MORE_RECORDS;
      Record& r = s.records[s.results_[s.cursor_]];
      *out = WINBIO_STORAGE_RECORD{&r.identity,           r.subFactor,           nullptr, 0,
                                   r.templateBlob.data(), r.templateBlob.size(), nullptr, 0};
      return S_OK;
    };
  }

  // Stores the bare address of this object, so it must neither move nor be destroyed while the
  // pipeline is in use.
  void AttachTo(WINBIO_PIPELINE& pipeline) {
    pipeline.StorageInterface = &table_;
    pipeline.StorageContext = reinterpret_cast<WINIBIO_STORAGE_CONTEXT*>(this);
  }

  std::vector<Record> records;

 private:
  static QuietStorage& Of(WINBIO_PIPELINE* p) { return *reinterpret_cast<QuietStorage*>(p->StorageContext); }
  // Collects the indices of the matching records and puts the cursor on the first. clear() keeps
  // the reserved capacity, so repeated queries do not allocate.
  template <class Pick>
  HRESULT Query(Pick pick) {
    results_.clear();
    for (std::size_t i = 0; i < records.size(); ++i)
      if (pick(records[i])) results_.push_back(i);
    cursor_ = 0;
    return results_.empty() ? WINBIO_E_DATABASE_NO_RESULTS : S_OK;
  }
  HRESULT Add(const WINBIO_STORAGE_RECORD& r) {
    try {
      // The copy is finished before records is touched, so a failure leaves the stored records
      // unchanged. The push_back then only moves the copy into reserved space.
      Bytes copy(r.TemplateBlob, r.TemplateBlob + r.TemplateBlobSize);
      records.push_back(Record{*r.Identity, r.SubFactor, std::move(copy)});
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  WINBIO_STORAGE_INTERFACE table_{};
  std::vector<std::size_t> results_;
  // A position in results_, which in turn holds positions in records.
  std::size_t cursor_ = 0;
};

// The engine attached to a pipeline over QuietStorage holding two people.
class Pipeline {
 public:
  // Attaches the engine, then the storage, and stores person 1 with two entries (seeds 41 and 42)
  // and person 2 with one (seed 43). FaultLoop builds this object before arming, so nothing here
  // is made to fail.
  Pipeline() {
    engine::QueryEngineInterface(&engine_);
    pipeline_.EngineHandle = INVALID_HANDLE_VALUE;
    pipeline_.StorageHandle = nullptr;
    pipeline_.EngineInterface = engine_;
    attached_ = engine_->Attach(&pipeline_) == S_OK;
    storage_.AttachTo(pipeline_);
    Store(1, fixture::Template(
                 {fixture::Entry(fixture::RandomFeatures(41)), fixture::Entry(fixture::RandomFeatures(42))}));
    Store(2, fixture::Template({fixture::Entry(fixture::RandomFeatures(43))}));
  }
  // Runs while storage_ and pipeline_ still exist, as members are destroyed after this body. It
  // also runs when an operation's Attach has failed, so Detach must cope with that state.
  ~Pipeline() { engine_->Detach(&pipeline_); }

  bool attached() const { return attached_; }
  WINBIO_PIPELINE* get() { return &pipeline_; }
  WINBIO_ENGINE_INTERFACE& engine() { return *engine_; }
  std::vector<QuietStorage::Record>& records() { return storage_.records; }

  // Puts generated features in place directly, without a sample or extraction. Features already
  // held are released first, or their block would be lost.
  void SetCurrent(std::uint32_t seed) {
    engine::EngineContext& context = *engine::ContextOf(&pipeline_);
    engine::_AdapterReleaseFeatures(context.current);
    ASSERT_TRUE(engine::_AdapterAllocateFeatures(context.current));
    fixture::Fill(fixture::RandomFeatures(seed), *context.current.features);
  }
  // The current features as bytes (for comparing outcomes), empty when none are held.
  Bytes CurrentFeatures() {
    engine::EngineContext* context = engine::ContextOf(&pipeline_);
    // After a failed Attach there may be no context at all.
    if (context == nullptr || !context->current.held()) return {};
    const engine::FeatureSet& f = *context->current.features;
    Bytes b(reinterpret_cast<const std::uint8_t*>(f.map), reinterpret_cast<const std::uint8_t*>(f.map) + sizeof f.map);
    // Only the first count entries are compared; whatever lies behind them may differ between runs
    // without meaning anything.
    for (int i = 0; i < f.count; ++i) {
      for (int v : {int{f.x[i]}, int{f.y[i]}, int{f.angle[i]}, int{f.kind[i]}, int{f.spread[i]}}) {
        // Two bytes per value, low byte first: 300 becomes 0x2C, 0x01.
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    }
    return b;
  }

 private:
  void Store(std::uint32_t person, const Bytes& t) {
    storage_.records.push_back({fixture::Person(person), kFinger, t});
  }

  WINBIO_ENGINE_INTERFACE* engine_ = nullptr;
  WINBIO_PIPELINE pipeline_{};
  QuietStorage storage_;
  bool attached_ = false;
};

// What an operation produced.
struct Outcome {
  HRESULT hr = S_OK;
  std::string detail;  // match flag, identity, features: whatever the operation reports
  bool operator==(const Outcome&) const = default;
};

// What an operation reports, kept in place while allocations may fail and
// turned into an Outcome afterwards.
struct Report {
  BOOLEAN match = FALSE;
  WINBIO_IDENTITY identity{};
  WINBIO_BIOMETRIC_SUBTYPE finger = 0;
  // Points to string literals, so that setting it during a faulted run allocates nothing.
  const char* stage = "";
};

using Operation = std::function<HRESULT(Pipeline&, Report&)>;
using Setup = std::function<void(Pipeline&)>;
// Whether a faulted run's outcome is acceptable besides E_OUTOFMEMORY and the fault-free one.
using AlsoAcceptable = std::function<bool(const Outcome&)>;

std::string Hex(const Bytes& b) {
  // A fixed word instead of an empty string; the extraction case searches the description for it.
  if (b.empty()) return "none";
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t v : b) s += {digits[v >> 4], digits[v & 15]};
  return s;
}

// Builds strings, so it must run after the faults are disarmed and before the pipeline goes away.
Outcome Describe(HRESULT hr, const Report& r, Pipeline& p) {
  return {hr, std::string(r.stage) + (r.match ? " match" : "") + " person " +
                  std::to_string(r.identity.Value.TemplateGuid.Data1) + " finger " + std::to_string(r.finger) +
                  " features " + Hex(p.CurrentFeatures())};
}

struct LoopResult {
  // Runs in which the fault really fired; the closing run that completes without it is not
  // counted.
  int faultedRuns = 0;
  std::vector<std::string> problems;
};

// Records left as they were, or (when the operation commits) with one complete new record.
bool RecordsIntact(const std::vector<QuietStorage::Record>& before, const std::vector<QuietStorage::Record>& after,
                   const std::optional<QuietStorage::Record>& committed) {
  auto same = [](const QuietStorage::Record& a, const QuietStorage::Record& b) {
    return std::memcmp(&a.identity, &b.identity, sizeof a.identity) == 0 && a.subFactor == b.subFactor &&
           a.templateBlob == b.templateBlob;
  };
  // One extra record is allowed only if the fault-free run added one too; a missing record never
  // is.
  if (after.size() != before.size() && !(committed && after.size() == before.size() + 1)) return false;
  for (std::size_t i = 0; i < before.size(); ++i)
    if (!same(before[i], after[i])) return false;
  // The additional record must equal the one from the fault-free run, so a half-written template
  // is caught.
  return after.size() == before.size() || same(after.back(), *committed);
}

// Records what the operation does without faults, then repeats it on a new Pipeline with
// allocation n failing, for n = 1, 2, 3 and so on. Problems are collected as text instead of being
// asserted at once, so one bad allocation does not hide the next.
LoopResult FaultLoop(bool persistent, const Setup& setup, const Operation& operation,
                     const AlsoAcceptable& alsoAcceptable = {}) {
  LoopResult loop;
  Outcome expected;
  std::vector<QuietStorage::Record> before;
  std::optional<QuietStorage::Record> committed;
  {
    // The reference run: it yields the expected outcome, the records as they were before, and the
    // record a commit adds.
    Pipeline p;
    before = p.records();
    setup(p);
    Report report;
    const HRESULT hr = operation(p, report);
    expected = Describe(hr, report, p);
    if (p.records().size() > before.size()) committed = p.records().back();
  }
  Outcome got;
  got.detail.reserve(1 << 16);  // so that filling it in allocates nothing the leak count would see
  // Has no upper bound, as the end is found by the fault not firing. An operation that makes 7
  // allocations and gives up at the first failure is faulted in runs 1 to 7 and ends the loop in
  // run 8.
  for (std::int64_t n = 1;; ++n) {
    // Taken before the Pipeline is built, so its construction and destruction must cancel out as
    // well.
    const std::int64_t baseline = faults::LiveBlocks();
    bool fired = false;
    bool intact = true;
    {
      Pipeline p;
      if (!p.attached()) {
        loop.problems.push_back("attach failed without a fault");
        break;
      }
      setup(p);
      Report report;
      // Armed around the operation alone; a failure in the setup or in describing the result would
      // say nothing about the engine.
      faults::ArmAllocationFault(n, persistent);
      const HRESULT hr = operation(p, report);
      fired = faults::DisarmAllocationFault();
      const Outcome described = Describe(hr, report, p);
      got.hr = described.hr;
      // Copies into the reserved buffer. Moving the string instead would keep a block made after
      // the baseline and show up as a leak.
      got.detail.assign(described.detail);
      intact = RecordsIntact(before, p.records(), committed);
    }
    // Measured after the inner scope has destroyed the Pipeline, and before the strings below are
    // made, since they would count as live blocks.
    const std::int64_t leaked = faults::LiveBlocks() - baseline;
    const std::string at = "allocation " + std::to_string(n) + ": ";
    if (leaked != 0) {
      std::string which;
      for (std::int64_t k : faults::SurvivorsSinceArming()) which += " " + std::to_string(k);
      loop.problems.push_back(at + std::to_string(leaked) + " blocks leaked (allocations" + which + ")");
    }
    if (!intact) loop.problems.push_back(at + "stored records changed");
    // The fault lay beyond the last allocation, so this was an ordinary run and must give the
    // expected outcome exactly.
    if (!fired) {
      if (!(got == expected)) loop.problems.push_back(at + "the run without a fault differs");
      break;
    }
    ++loop.faultedRuns;
    // A faulted run may still succeed, when the engine manages without the block, but then it must
    // report exactly what the fault-free run did, unless the case accepts another outcome.
    if (got.hr != E_OUTOFMEMORY && !(got == expected) && !(alsoAcceptable && alsoAcceptable(got))) {
      char text[96];
      // The description can hold a long hex dump; snprintf cuts it to the size of text.
      std::snprintf(text, sizeof text, "answered 0x%08X (%s)", static_cast<unsigned>(got.hr), got.detail.c_str());
      loop.problems.push_back(at + text);
    }
  }
  return loop;
}

// The identity is an input here, so the report's identity stays zero. Payload and hash are
// received but not reported.
HRESULT Verify(Pipeline& p, std::uint32_t person, Report& report) {
  WINBIO_IDENTITY id = fixture::Person(person);
  UCHAR* payload = nullptr;
  SIZE_T payloadSize = 0;
  UCHAR* hash = nullptr;
  SIZE_T hashSize = 0;
  WINBIO_REJECT_DETAIL reject = 0;
  return p.engine().VerifyFeatureSet(p.get(), &id, kFinger, &report.match, &payload, &payloadSize, &hash, &hashSize,
                                     &reject);
}

HRESULT Identify(Pipeline& p, Report& report) {
  UCHAR* payload = nullptr;
  SIZE_T payloadSize = 0;
  UCHAR* hash = nullptr;
  SIZE_T hashSize = 0;
  WINBIO_REJECT_DETAIL reject = 0;
  return p.engine().IdentifyFeatureSet(p.get(), &report.identity, &report.finger, &payload, &payloadSize, &hash,
                                       &hashSize, &reject);
}

// Enrollment of two samples of a new finger, the duplicate check and the commit.
HRESULT Enroll(Pipeline& p, Report& report) {
  WINBIO_REJECT_DETAIL reject = 0;
  // Set before each step, so the outcome names the step at which the enrollment ended.
  report.stage = "update";
  HRESULT hr = p.engine().CreateEnrollment(p.get());
  for (int i = 0; i < 2 && SUCCEEDED(hr); ++i) hr = p.engine().UpdateEnrollment(p.get(), &reject);
  if (FAILED(hr)) return hr;
  report.stage = "duplicate check";
  hr = p.engine().CheckForDuplicate(p.get(), &report.identity, &report.finger, &report.match);
  if (FAILED(hr)) return hr;
  report.stage = "commit";
  // Person 9 is not among the stored ones, so a successful commit adds a third record.
  WINBIO_IDENTITY id = fixture::Person(9);
  return p.engine().CommitEnrollment(p.get(), &id, kFinger, nullptr, 0);
}

const Bytes& GeneratedSample() {
  // Generated once, on first use; that happens in the setup of the reference run, while no fault
  // is armed.
  static const Bytes sample = fixture::FingerSample(3, 1);
  return sample;
}

// A fresh copy of the sample for each run, made before the faults are armed.
Bytes& SampleCopy() {
  // Static, so its buffer exists from the reference run on. Later runs assign a sample of the same
  // size into it, and the leak count does not see it.
  static Bytes copy;
  return copy;
}

HRESULT Accept(Pipeline& p, Report&) {
  Bytes& sample = SampleCopy();
  WINBIO_REJECT_DETAIL reject = 0;
  return p.engine().AcceptSampleData(p.get(), reinterpret_cast<WINBIO_BIR*>(sample.data()), sample.size(),
                                     WINBIO_PURPOSE_VERIFY, &reject);
}

struct Case {
  const char* name;
  Setup setup;
  Operation operation;
  // Empty when nothing else is acceptable; FaultLoop tests for that before calling it.
  AlsoAcceptable alsoAcceptable;
};

std::vector<Case> Cases() {
  // Makes a setup that loads the features of one seed. Seed 42 belongs to person 1 and 43 to
  // person 2, while 77 and 55 are stored for nobody.
  auto probe = [](std::uint32_t seed) { return [seed](Pipeline& p) { p.SetCurrent(seed); }; };
  return {
      {"attach",
       [](Pipeline&) {},
       [](Pipeline& p, Report&) {
         // The Pipeline arrives attached, so it is detached first; both calls run with the fault
         // armed.
         p.engine().Detach(p.get());
         return p.engine().Attach(p.get());
       },
       {}},
      {"verification (match)", probe(42), [](Pipeline& p, Report& r) { return Verify(p, 1, r); }, {}},
      {"verification (no match)", probe(77), [](Pipeline& p, Report& r) { return Verify(p, 2, r); }, {}},
      {"identification", probe(43), Identify, {}},
      {"enrollment", probe(55), Enroll, {}},
      // A sample whose extraction ran out of memory is accepted without features, as one in which
      // no usable fingerprint was found.
      {"extraction", [](Pipeline&) { SampleCopy() = GeneratedSample(); }, Accept,
       [](const Outcome& o) { return o.hr == S_OK && o.detail.find("features none") != std::string::npos; }},
  };
}

// The parameter tells whether the fault is persistent.
class EngineFaults : public ::testing::TestWithParam<bool> {};

TEST_P(EngineFaults, EveryOperationEndsInItsOutcomeOrOutOfMemoryWithoutLeaks) {
  const bool persistent = GetParam();
  for (const Case& c : Cases()) {
    const LoopResult loop = FaultLoop(persistent, c.setup, c.operation, c.alsoAcceptable);
    // Shows how many allocations were really put to the test; a count of 0 would mean that the
    // operation met no fault.
    std::printf("%s: %d faulted runs\n", c.name, loop.faultedRuns);
    std::string problems;
    // Lists at most eight problems, while the message still gives the full number.
    for (std::size_t i = 0; i < loop.problems.size() && i < 8; ++i) problems += "\n  " + loop.problems[i];
    EXPECT_TRUE(loop.problems.empty()) << c.name << " (" << loop.faultedRuns << " faulted runs, "
                                       << loop.problems.size() << " problems):" << problems;
  }
}

INSTANTIATE_TEST_SUITE_P(Allocation, EngineFaults, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Persistent" : "Transient"; });

}  // namespace

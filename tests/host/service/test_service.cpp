/*
 * Exercises the match engine plug-in from its file on disk up to complete enrollments. The first
 * tests inspect the library's symbols and dependencies with external tools, then its interface
 * table, using copies spoiled one field at a time. The remaining tests share a fixture that loads
 * the plug-in and joins it to an in-memory database in a pipeline, afresh for each test. Samples
 * are generated once for the whole suite: three fingers with three impressions each, so that a
 * finger can be enrolled with some impressions and probed with another.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "host/service/engine_module.h"
#include "host/service/sample_builder.h"
#include "host/service/service_pipeline.h"
#include "host/storage/identity_key.h"
#include "host/storage/storage_adapter.h"
#include "sim/fingers/synth.h"

namespace {

using host::Bytes;

std::string EnginePath() {
  const char* dir = std::getenv("FP_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/lib/libMatchEngine.so";
}

// Returns what the command printed and drops its exit status. A command that cannot be started
// gives an empty string, the same as one that prints nothing.
std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The plug-in shows the outside world one symbol, and needs no other library of ours.
TEST(MatchEngineLibrary, ExportsOnlyTheQueryEntry) {
  const std::string path = EnginePath();
  if (Capture("command -v nm").empty()) GTEST_SKIP() << "nm is not installed";
  std::set<std::string> defined;
  // Error output is merged in, so a complaint from nm ends up among the symbols and fails the
  // comparison below.
  const std::string symbols = Capture("nm -D --defined-only '" + path + "' 2>&1");
  std::size_t start = 0;
  while (start < symbols.size()) {
    const std::size_t end = symbols.find('\n', start);
    // On a last line without a newline, end is npos and the count is far too large; substr then
    // stops at the end of the text.
    const std::string line = symbols.substr(start, end - start);
    // The symbol name is the last field of the line. A line without a space is kept whole, since
    // npos + 1 is 0.
    if (!line.empty()) defined.insert(line.substr(line.rfind(' ') + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_EQ(defined, (std::set<std::string>{"WbioQueryEngineInterface"})) << symbols;

  const std::string needed = Capture("readelf -d '" + path + "' 2>&1");
  // Shows that readelf really listed dependencies. Without this check, the two searches that must
  // find nothing would also pass on an error message.
  EXPECT_NE(needed.find("NEEDED"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("SensorDriver"), std::string::npos);
  EXPECT_EQ(needed.find("libfp_"), std::string::npos);
}

TEST(EngineModuleLoad, RefusesWhatIsNotAnEngine) {
  std::unique_ptr<host::EngineModule> module;
  std::string error;
  EXPECT_EQ(host::EngineModule::Load("/nonexistent/libMatchEngine.so", module, error),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(error.empty());
  // A real library that loads but lacks the query entry, so it gets another code than the missing
  // file above, and the message names the symbol.
  EXPECT_EQ(host::EngineModule::Load("libsqlite3.so.0", module, error), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_NE(error.find("WbioQueryEngineInterface"), std::string::npos);
  EXPECT_EQ(module, nullptr);

  ASSERT_EQ(host::EngineModule::Load(EnginePath(), module, error), S_OK) << error;
  // A copy, so that spoiling it leaves the table of the loaded module intact.
  const WINBIO_ENGINE_INTERFACE good = *module->table();
  struct Case {
    const char* name;
    void (*spoil)(WINBIO_ENGINE_INTERFACE&);
  };
  // Each case changes one field of a good table. Clearing the first and the last slot shows that
  // the check for null pointers reaches both ends.
  const Case cases[] = {
      {"version 2", [](WINBIO_ENGINE_INTERFACE& t) { t.Version.MajorVersion = 2; }},
      {"sensor type", [](WINBIO_ENGINE_INTERFACE& t) { t.Type = WINBIO_ADAPTER_TYPE_SENSOR; }},
      {"short table", [](WINBIO_ENGINE_INTERFACE& t) { t.Size = 352; }},
      {"missing first slot", [](WINBIO_ENGINE_INTERFACE& t) { t.Attach = nullptr; }},
      {"missing last slot", [](WINBIO_ENGINE_INTERFACE& t) { t.ControlUnitPrivileged = nullptr; }},
  };
  for (const auto& c : cases) {
    WINBIO_ENGINE_INTERFACE spoiled = good;
    c.spoil(spoiled);
    EXPECT_EQ(host::CheckEngineInterface(&spoiled, error), WINBIO_E_INCORRECT_BSP) << c.name;
  }
  // The unchanged copy passes, so the refusals above are due to the spoiled fields.
  EXPECT_EQ(host::CheckEngineInterface(&good, error), S_OK);
  EXPECT_EQ(host::CheckEngineInterface(nullptr, error), WINBIO_E_INCORRECT_BSP);
}

// One finger number always starts from the same master, so samples that differ in impression alone
// belong to the same finger.
Bytes Sample(int finger, int impression) {
  sim::ImpressionOptions options;
  options.width = 300;
  options.height = 400;
  const auto im = sim::MakeImpression(sim::MakeMaster(77, finger), impression, options);
  return host::BuildSample(im.image.pixels, im.image.width, im.image.height);
}

WINBIO_IDENTITY Person(std::uint32_t n) {
  return host::GuidIdentity(GUID{n, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}});
}

// The whole road through the loaded plug-in and the database, on generated fingers.
class ServiceRoad : public ::testing::Test {
 protected:
  // Runs once because the samples are the same for every test. They are shared, so tests must not
  // change them. Impressions 1 to 3 are stored at index 0 to 2.
  static void SetUpTestSuite() {
    for (int finger = 0; finger < 3; ++finger)
      for (int impression = 1; impression <= 3; ++impression)
        samples_[finger][impression - 1] = Sample(finger, impression);
  }
  void SetUp() override {
    std::string error;
    ASSERT_EQ(host::EngineModule::Load(EnginePath(), module_, error), S_OK) << error;
    host::StorageOptions options;
    options.path = host::kInMemoryDatabase;
    ASSERT_EQ(host::ServicePipeline::Create(
                  *module_, [&](WINBIO_PIPELINE* p) { return host::AttachSqliteStorage(p, options); }, pipeline_),
              S_OK);
  }
  static Bytes samples_[3][3];
  // Declared before the pipeline and therefore destroyed after it: the pipeline is built on this
  // module and must not outlive it.
  std::unique_ptr<host::EngineModule> module_;
  std::unique_ptr<host::ServicePipeline> pipeline_;
};
Bytes ServiceRoad::samples_[3][3];

TEST_F(ServiceRoad, EnrollVerifyIdentify) {
  host::EnrollOutcome enrolled;
  for (std::uint32_t finger = 0; finger < 2; ++finger) {
    // The payload differs per person, "p0" and "p1", so Identify further down can show that it
    // returns the one belonging to the match.
    const Bytes name = {'p', static_cast<std::uint8_t>('0' + finger)};
    ASSERT_EQ(pipeline_->Enroll(host::SamplesFromList({samples_[finger][0], samples_[finger][1]}), Person(finger), 2,
                                name, enrolled, {2}),
              S_OK);
    EXPECT_EQ(enrolled.samplesTaken, 2u);
    EXPECT_EQ(enrolled.steps.size(), 2u);
  }

  struct VerifyCase {
    int finger;
    std::uint32_t person;
    WINBIO_BIOMETRIC_SUBTYPE sub;
    HRESULT hr;
  };
  // The refusals differ in kind: finger 2 is not enrolled at all, finger 1 belongs to another
  // person, and the last case offers the right finger under sub factor 3, where person 0 has no
  // record. Verify answers no match to each of them.
  for (const auto& c : {VerifyCase{0, 0, 2, S_OK}, VerifyCase{1, 1, 2, S_OK}, VerifyCase{2, 0, 2, WINBIO_E_NO_MATCH},
                        VerifyCase{1, 0, 2, WINBIO_E_NO_MATCH}, VerifyCase{0, 0, 3, WINBIO_E_NO_MATCH}}) {
    host::VerifyOutcome v;
    EXPECT_EQ(pipeline_->Verify(samples_[c.finger][2], Person(c.person), c.sub, v), c.hr)
        << "finger " << c.finger << " as person " << c.person;
  }

  for (int finger = 0; finger < 3; ++finger) {
    host::IdentifyOutcome who;
    const HRESULT hr = pipeline_->Identify(samples_[finger][2], who);
    if (finger < 2) {
      ASSERT_EQ(hr, S_OK) << finger;
      EXPECT_TRUE(host::SameIdentity(who.identity, Person(static_cast<std::uint32_t>(finger))));
      EXPECT_EQ(who.subFactor, 2);
      EXPECT_EQ(who.payload, (Bytes{'p', static_cast<std::uint8_t>('0' + finger)}));
    } else {
      // Identify has its own code for a finger it does not know, unlike the no match of Verify.
      EXPECT_EQ(hr, WINBIO_E_UNKNOWN_ID);
    }
  }
}

// The parts of this test build on one another in one database. Person 1 holds finger 0 from the
// first step on, and person 3 gets finger 1 later, which the last check relies on.
TEST_F(ServiceRoad, EnrollmentRefusals) {
  host::EnrollOutcome outcome;
  ASSERT_EQ(pipeline_->Enroll(host::SamplesFromList({samples_[0][0]}), Person(1), 1, {}, outcome), S_OK);
  // The same finger under another name is a duplicate; nothing is stored.
  EXPECT_EQ(pipeline_->Enroll(host::SamplesFromList({samples_[0][1]}), Person(2), 1, {}, outcome),
            WINBIO_E_DUPLICATE_ENROLLMENT);
  EXPECT_TRUE(outcome.duplicate);
  EXPECT_TRUE(host::SameIdentity(outcome.duplicateIdentity, Person(1)));
  std::size_t count = 0;
  ASSERT_EQ(host::AttachedDatabase(pipeline_->get())->Count(count), S_OK);
  EXPECT_EQ(count, 1u);

  // Only unusable samples: the enrollment is discarded with the reason of the last one.
  const Bytes flat = host::BuildSample(std::vector<std::uint8_t>(300 * 400, 128), 300, 400);
  EXPECT_EQ(pipeline_->Enroll(host::SamplesFromList({flat, flat}), Person(3), 1, {}, outcome), WINBIO_E_BAD_CAPTURE);
  // Refused samples get a step of their own, so the caller can see why each one failed.
  ASSERT_EQ(outcome.steps.size(), 2u);
  EXPECT_EQ(outcome.steps[0].accept, WINBIO_E_BAD_CAPTURE);
  EXPECT_EQ(outcome.steps[0].rejectDetail, 12u);
  // With no samples at all there is no last reason to pass on, yet the result is the same code.
  EXPECT_EQ(pipeline_->Enroll(host::SamplesFromList({}), Person(3), 1, {}, outcome), WINBIO_E_BAD_CAPTURE);

  // A bad sample before a good one: the good one is used.
  ASSERT_EQ(pipeline_->Enroll(host::SamplesFromList({flat, samples_[1][0]}), Person(3), 1, {}, outcome), S_OK);
  // Two samples were offered, but the count covers the accepted one alone.
  EXPECT_EQ(outcome.samplesTaken, 1u);

  // A failing source ends the enrollment with its code.
  host::SampleSource broken = [](Bytes&) { return HRESULT_FROM_WIN32(ERROR_READ_FAULT); };
  EXPECT_EQ(pipeline_->Enroll(broken, Person(4), 1, {}, outcome), HRESULT_FROM_WIN32(ERROR_READ_FAULT));
  host::VerifyOutcome v;
  // Person 3 was enrolled before the source failed, so a match here shows that the pipeline still
  // works after the broken enrollment.
  EXPECT_EQ(pipeline_->Verify(samples_[1][1], Person(3), 1, v), S_OK) << "no enrollment left open";
}

// A damaged stored record is passed over and counted by the duplicate check and by
// identification; it refuses nobody else's enrollment or identification.
TEST_F(ServiceRoad, DamagedStoredRecordIsPassedOver) {
  const Bytes damaged = {'n', 'o', 't', ' ', 'a', ' ', 't', 'e', 'm', 'p', 'l', 'a', 't', 'e'};
  // Written straight to the database, because these bytes are no template that the engine would
  // produce. It goes in first, so later searches meet it ahead of the good record.
  ASSERT_EQ(host::AttachedDatabase(pipeline_->get())->Add(Person(9), 1, damaged.data(), damaged.size(), nullptr, 0),
            S_OK);
  host::EnrollOutcome enrolled;
  ASSERT_EQ(pipeline_->Enroll(host::SamplesFromList({samples_[0][0], samples_[0][1]}), Person(1), 2, {}, enrolled, {2}),
            S_OK);
  EXPECT_EQ(enrolled.skippedRecords, 1u);
  // The duplicate check still finds the finger behind the damaged record.
  EXPECT_EQ(pipeline_->Enroll(host::SamplesFromList({samples_[0][2]}), Person(2), 2, {}, enrolled),
            WINBIO_E_DUPLICATE_ENROLLMENT);
  // The outcome object is reused, and the count is again 1, not 2: each enrollment counts its
  // skipped records anew.
  EXPECT_EQ(enrolled.skippedRecords, 1u);
  host::IdentifyOutcome who;
  ASSERT_EQ(pipeline_->Identify(samples_[0][2], who), S_OK);
  EXPECT_TRUE(host::SameIdentity(who.identity, Person(1)));
  EXPECT_EQ(who.skippedRecords, 1u);
}

}  // namespace

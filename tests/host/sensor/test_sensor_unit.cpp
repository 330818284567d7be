// The service's sensor side against the driver in the framework host on a
// simulated packet sensor: capture with size negotiation, cancellation from
// another thread, the time limit, hostile answers, and captured samples
// handed to the engine for enrollment and verification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "host/service/engine_module.h"
#include "host/service/sensor_unit.h"
#include "host/storage/storage_adapter.h"
#include "tests/driver/core/capture_rig.h"

namespace {

using namespace std::chrono_literals;
using capturetest::CaptureRig;
using capturetest::kAborted;
using host::Bytes;
using host::CaptureResult;

// The simulated finger rests on the sensor from the start, so one capture finishes without
// waiting. The 0ms limit does not cut the capture short; the cancellation test below passes the
// same value and still waits for a finger.
TEST(SensorUnit, CapturesAfterAskingForTheBufferSize) {
  CaptureRig rig{sim::FingerScript().Place(0ms)};
  host::SensorUnit unit(*rig.handle);
  WINBIO_SENSOR_ATTRIBUTES attributes{};
  std::string error;
  ASSERT_EQ(unit.QueryAttributes(attributes, error), S_OK) << error;
  EXPECT_EQ(attributes.SupportedFormat[0].Type, WINBIO_ANSI_381_FORMAT_TYPE);
  WINBIO_SENSOR_STATUS status = 0;
  EXPECT_EQ(unit.QueryStatus(status, error), S_OK);
  EXPECT_EQ(status, WINBIO_SENSOR_READY);

  CaptureResult r;
  ASSERT_EQ(unit.Capture(WINBIO_PURPOSE_VERIFY, 0ms, r, error), S_OK) << error;
  EXPECT_EQ(r.bufferSize, capturetest::kFamilyBRequired);
  EXPECT_TRUE(r.Accepted());
  EXPECT_EQ(r.bir.size(), capturetest::kFamilyBBir);
  EXPECT_EQ(r.width, 400);
  EXPECT_EQ(r.height, 500);
}

TEST(SensorUnit, CancelFromAnotherThreadEndsTheWaitForAFinger) {
  CaptureRig rig{sim::FingerScript()};
  host::SensorUnit unit(*rig.handle);
  std::thread canceller([&] {
    // By the third touch query the capture is known to be polling for a finger, so Cancel reaches
    // a wait in progress and not a capture that has yet to start.
    rig.AwaitCommands(sim::Command::kGetTouch, 3);
    unit.Cancel();
  });
  CaptureResult r;
  std::string error;
  // This must stay an EXPECT. A failing ASSERT would return before the join, and destroying a
  // thread that is still joinable calls std::terminate.
  EXPECT_EQ(unit.Capture(WINBIO_PURPOSE_VERIFY, 0ms, r, error), kAborted);
  canceller.join();
  EXPECT_EQ(r.winBioHresult, WINBIO_E_CANCELED);
  EXPECT_FALSE(r.timedOut);
}

// The script never places a finger, so only the 30ms limit can end the wait. The returned code is
// the same as for Cancel; timedOut and the error text tell the two apart.
TEST(SensorUnit, TimeLimitCancelsTheCapture) {
  CaptureRig rig{sim::FingerScript()};
  host::SensorUnit unit(*rig.handle);
  CaptureResult r;
  std::string error;
  EXPECT_EQ(unit.Capture(WINBIO_PURPOSE_VERIFY, 30ms, r, error), kAborted);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(error, "no finger within the time limit");
}

// ---- answers the service must not trust ----

Bytes Answer(std::uint32_t winBio, std::uint32_t status, std::uint32_t birSize, std::size_t total,
             std::uint32_t recordSize = 200056, std::uint32_t recordOffset = 80, int width = 400, int height = 500) {
  // Starts from zeros, so fields that are not written below, such as the one at offset 12, read as
  // 0.
  Bytes b(total, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // Stores the low byte first and drops bytes past the end. That lets the same code build
    // truncated answers: with a total of 20, the writes at 28 and 32 vanish.
    for (int i = 0; i < 4; ++i)
      if (at + static_cast<std::size_t>(i) < b.size())
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The BIR starts at offset 20, right after its size at 16. Offsets 28 and 32 are therefore bytes
  // 8 and 12 of the BIR: the size and offset of its standard data block.
  put32(0, static_cast<std::uint32_t>(total));
  put32(4, winBio);
  put32(8, status);
  put32(16, birSize);
  put32(28, recordSize);
  put32(32, recordOffset);
  // The record begins at 20 + 80 = 100 and keeps width and height as 16-bit values at 44 and 46.
  // The guard admits just those answers that have room for all four bytes.
  if (b.size() > 100 + 47) {
    b[100 + 44] = static_cast<std::uint8_t>(width);
    b[100 + 45] = static_cast<std::uint8_t>(width >> 8);
    b[100 + 46] = static_cast<std::uint8_t>(height);
    b[100 + 47] = static_cast<std::uint8_t>(height >> 8);
  }
  return b;
}

// The information count is kept apart from the size of the answer, so a case can report fewer
// bytes than its buffer holds.
struct ParseCase {
  const char* name;
  Bytes answer;
  std::size_t information;
  bool ok;
  std::size_t birBytes;
};

class CaptureAnswer : public testing::TestWithParam<ParseCase> {};

// The BIR size is checked for refused answers too: a parse that fails must not leave part of a
// sample in the result.
TEST_P(CaptureAnswer, IsReadOnlyWithinItsOwnBounds) {
  const ParseCase& c = GetParam();
  CaptureResult r;
  std::string error;
  EXPECT_EQ(host::ParseCaptureAnswer(c.answer, c.information, r, error), c.ok) << error;
  EXPECT_EQ(r.bir.size(), c.birBytes);
}

// Each broken case upsets one relation between the sizes. A record of 200100 bytes at offset 80
// ends at 200180, past the BIR's 200136. An image of 401 x 500 needs 200500 pixel bytes where the
// record has 200056 - 56 = 200000. A BIR size of 0xFFFFFFF0 plus the 20 bytes before it would wrap
// to 4 in 32 bits. The smallest good answer is 56 bytes of record header and one pixel: 80 + 57 =
// 137, and 20 + 137 = 157.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureAnswer,
    testing::Values(
        ParseCase{"Whole", Answer(0, 1, 200136, 200160), 200160, true, 200136},
        ParseCase{"ShorterThanHeader", Answer(0, 1, 200136, 20), 20, false, 0},
        ParseCase{"InformationCutsTheRecord", Answer(0, 1, 200136, 200160), 1000, false, 0},
        ParseCase{"RecordBeyondTheBir", Answer(0, 1, 200136, 200160, 200100), 200160, false, 0},
        ParseCase{"RecordNotAfterTheHeader", Answer(0, 1, 200136, 200160, 200056, 64), 200160, false, 0},
        ParseCase{"ImageLargerThanRecord", Answer(0, 1, 200136, 200160, 200056, 80, 401, 500), 200160, false, 0},
        // Sizes near 2^32: a record of 0xFFFFFFB0 bytes at offset 80 wraps a 32-bit sum to 0,
        // and would let a 156-byte answer claim a 65535 x 65535 image.
        ParseCase{"RecordSizeWrapsPastTheBir", Answer(0, 1, 136, 156, 0xFFFFFFB0u, 80, 65535, 65535), 156, false, 0},
        ParseCase{"BirSizeNearTheTop", Answer(0, 1, 0xFFFFFFF0u, 200160), 200160, false, 0},
        ParseCase{"SmallestWholeRecord", Answer(0, 1, 137, 157, 57, 80, 1, 1), 157, true, 137},
        // Refused captures carry no sample, whatever their sizes say.
        ParseCase{"Rejected", Answer(0x80098008u, 2, 999999, 24), 24, true, 0},
        ParseCase{"Probe", Answer(0, 2, 200136, 24), 24, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- captured samples reach the engine ----

std::string EnginePath() {
  const char* dir = std::getenv("FP_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/lib/libMatchEngine.so";
}

// Identities differ in Data1 alone, so Person(1) carries 0x5EC1; the other GUID fields stay zero.
WINBIO_IDENTITY Person(std::uint8_t n) {
  WINBIO_IDENTITY id{};
  id.Type = WINBIO_ID_TYPE_GUID;
  id.Value.TemplateGuid.Data1 = 0x5EC0 + n;
  return id;
}

TEST(SensorUnit, CapturedSamplesEnrollAndVerifyThroughTheEngine) {
  std::unique_ptr<host::EngineModule> engine;
  std::string error;
  ASSERT_EQ(host::EngineModule::Load(EnginePath(), engine, error), S_OK) << error;
  host::StorageOptions storage;
  storage.path = host::kInMemoryDatabase;
  std::unique_ptr<host::ServicePipeline> pipeline;
  ASSERT_EQ(host::ServicePipeline::Create(
                *engine, [&](WINBIO_PIPELINE* p) { return host::AttachSqliteStorage(p, storage); }, pipeline),
            S_OK);

  sim::FamilyBOptions options;
  options.images = sim::GeneratedFingerprints(7);
  CaptureRig rig{sim::FingerScript().Place(0ms, 2, 1), options};
  host::SensorUnit unit(*rig.handle);
  int captures = 0;
  host::EnrollOutcome enrolled;
  // The engine's samples come from live captures here. The callback counts them, which shows that
  // enrolling two samples took exactly two captures.
  const HRESULT hr = pipeline->Enroll(
      unit.Samples(WINBIO_PURPOSE_ENROLL, 2, 0ms, [&](std::size_t, const CaptureResult&) { ++captures; }), Person(1), 2,
      Bytes{'a'}, enrolled, {2});
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(captures, 2);

  // Another impression of the same finger matches; another finger does not.
  struct Case {
    int finger;
    HRESULT expected;
  };
  // Both cases verify against the same person and sub factor 2, so the refusal of finger 3 comes
  // from comparing the prints and not from a missing record.
  for (const Case c : {Case{2, S_OK}, Case{3, WINBIO_E_NO_MATCH}}) {
    // Swaps the finger on the same simulated sensor, leaving the open handle and the enrolled
    // template as they are.
    rig.sensor->SetScript(sim::FingerScript().Place(0ms, c.finger, 3));
    CaptureResult r;
    ASSERT_EQ(unit.Capture(WINBIO_PURPOSE_VERIFY, 0ms, r, error), S_OK) << error;
    host::VerifyOutcome v;
    EXPECT_EQ(pipeline->Verify(r.bir, Person(1), 2, v), c.expected) << "finger " << c.finger;
  }
}

}  // namespace

/*
 * Checks verification and identification against records put into the pipeline's storage, with
 * generated features as the probe. Verification looks up one person and finger and compares the
 * entries held there; identification walks the records and answers with the first that matches.
 * Both are refused while an enrollment is open. An identification also leaves its features in a
 * slot shared by the whole process, which the first sample of the next enrollment must match; the
 * tests with two pipelines cover that sharing between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/engine_control.h"
#include "slot_fixture.h"

namespace {

using fixture::Bytes;
using fixture::EngineSlots;
using fixture::Entry;
using fixture::RandomFeatures;
using fixture::Template;

// Each row names a person and finger to verify and the exact outcome. The payload belongs to the
// record and not to the match, so it comes back for person 2 although the finger differs; it is
// empty when no record is found.
TEST_F(EngineSlots, VerifyComparesTheFirstRecordOfTheSubject) {
  const auto finger = RandomFeatures(40);
  Store(1, 2, Template({Entry(finger)}), {'p', '1'});
  Store(2, 2, Template({Entry(RandomFeatures(41))}), {'p', '2'});
  Store(3, 2, Template({Entry(finger, true)}));                                                  // stored turned around
  Store(4, 2, Template({Entry(RandomFeatures(42)), Entry(RandomFeatures(43)), Entry(finger)}));  // third entry
  SetCurrent(finger);

  struct Case {
    const char* name;
    std::uint32_t person;
    WINBIO_BIOMETRIC_SUBTYPE sub;
    HRESULT hr;
    bool match;
    Bytes payload;
  };
  const Case cases[] = {
      {"same finger", 1, 2, S_OK, true, {'p', '1'}},
      {"other finger, payload still returned", 2, 2, WINBIO_E_NO_MATCH, false, {'p', '2'}},
      {"turned by half a turn", 3, 2, S_OK, true, {}},
      {"only the third entry matches", 4, 2, S_OK, true, {}},
      {"no such record", 9, 2, WINBIO_E_NO_MATCH, false, {}},
      {"known person, other finger", 1, 3, WINBIO_E_NO_MATCH, false, {}},
      {"subfactor 0", 1, 0, E_INVALIDARG, false, {}},
  };
  for (const auto& c : cases) {
    // Neither FALSE nor TRUE, so a row that expects no match fails if the output is left
    // untouched.
    BOOLEAN match = 7;
    Bytes payload;
    WINBIO_REJECT_DETAIL reject = 0;
    EXPECT_EQ(Verify(c.person, c.sub, match, payload, reject), c.hr) << c.name;
    EXPECT_EQ(match != FALSE, c.match) << c.name;
    EXPECT_EQ(payload, c.payload) << c.name;
    EXPECT_EQ(reject, 0u) << c.name;
  }
}

TEST_F(EngineSlots, VerifyRefusesUnusableProbesAndTemplates) {
  Store(1, 2, Template({Entry(RandomFeatures(50))}));
  BOOLEAN match = 0;
  Bytes payload;
  WINBIO_REJECT_DETAIL reject = 0;
  EXPECT_EQ(Verify(1, 2, match, payload, reject), WINBIO_E_BAD_CAPTURE) << "no current features";
  EXPECT_EQ(reject, 12u);
  // Seed 50 is also the stored finger's, but only three minutiae are generated, so the probe is
  // refused for its count before any comparison matters.
  SetCurrent(RandomFeatures(50, 3));
  EXPECT_EQ(Verify(1, 2, match, payload, reject), WINBIO_E_BAD_CAPTURE) << "three minutiae";
  EXPECT_EQ(reject, 12u);

  SetCurrent(RandomFeatures(50));
  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  EXPECT_EQ(Verify(1, 2, match, payload, reject), WINBIO_E_ENROLLMENT_IN_PROGRESS);
  // The refusals above left 12 here, so the 0 shows that the detail is reset.
  EXPECT_EQ(reject, 0u);
  ASSERT_EQ(e_->DiscardEnrollment(p()), S_OK);
  EXPECT_EQ(Verify(1, 2, match, payload, reject), S_OK);
}

// Stored templates that lie about their contents are refused before any entry is decoded;
// the storage hands each template over in a block of exactly its size. Verification against
// such a record reports it as damaged; identification passes over it, counts it and finds
// the finger among the records that follow.
TEST_F(EngineSlots, HostileTemplatesAreRefusedInsideTheirBuffer) {
  const auto finger = RandomFeatures(60);
  SetCurrent(finger);
  const Bytes good = Template({Entry(finger), Entry(RandomFeatures(61))});
  auto patch = [&](std::size_t at, std::uint8_t value) {
    Bytes t = good;
    t.at(at) = value;
    return t;
  };
  const std::size_t l0 = good[8] | (good[9] << 8);
  struct Case {
    const char* name;
    Bytes tmpl;
  };
  // Bytes 0 to 7 are the header, 8 and 9 the first entry's length, low byte first, and the entry
  // itself starts at 10. Setting byte 9 to 0x7F therefore claims at least 0x7F00, or 32512, bytes.
  // In the entry, byte 1 is the minutia count and the low six bits of byte 2 the column count,
  // which is why the mask 0xC0 clears the columns and keeps the upper two bits.
  std::vector<Case> cases = {
      {"header only", Bytes(good.begin(), good.begin() + 8)},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 7)},
      {"one byte", Bytes(1, 0)},
      {"reserved byte set", patch(4, 1)},
      {"no entries", patch(5, 0)},
      {"more entries than present", patch(5, 3)},
      {"other format code", patch(6, 0xD2)},
      {"first length beyond the end", patch(9, 0x7F)},
      {"first length zero",
       [&] {
         Bytes t = patch(8, 0);
         t[9] = 0;
         return t;
       }()},
      {"second entry cut short", Bytes(good.begin(), good.end() - 1)},
      {"251 minutiae claimed", patch(10 + 1, 251)},
      {"no columns", patch(10 + 2, static_cast<std::uint8_t>(good[12] & 0xC0))},
      {"bad record size", patch(10, 0x43)},
      {"minutia outside the grid", patch(10 + 8, 0xFF)},
  };
  // The cuts fall at 9, 46, 83 and so on. The first leaves only the low byte of the first entry's
  // length.
  for (std::size_t cut = 9; cut < good.size(); cut += 37)
    cases.push_back({"truncated", Bytes(good.begin(), good.begin() + cut)});
  (void)l0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The database is emptied for each case, so the damaged record is the only one that can be
    // passed over.
    ASSERT_EQ(host::AttachedDatabase(p())->DeleteAll(), S_OK);
    Store(1, 2, cases[i].tmpl);
    Store(2, 3, good);
    BOOLEAN match = 1;
    Bytes payload;
    WINBIO_REJECT_DETAIL reject = 0;
    EXPECT_EQ(Verify(1, 2, match, payload, reject), WINBIO_E_DATABASE_CORRUPTED) << cases[i].name << " " << i;
    EXPECT_EQ(reject, 0u) << cases[i].name;
    EXPECT_EQ(match, FALSE) << cases[i].name;
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sub = 0;
    EXPECT_EQ(Identify(id, sub, reject), S_OK) << cases[i].name;
    EXPECT_TRUE(host::SameIdentity(id, fixture::Person(2))) << cases[i].name;
    // The control code takes no input, hence size 0, and returns the count as four bytes, low byte
    // first. They start at 9 so that untouched output cannot read as 1. The count is 1 in every
    // round, so it does not build up from one case to the next.
    UCHAR none = 0, count[4] = {9, 9, 9, 9};
    SIZE_T received = 0;
    ULONG status = 7;
    ASSERT_EQ(e_->ControlUnit(p(), kEngineControlSkippedRecords, &none, 0, count, sizeof count, &received, &status),
              S_OK);
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(count[0] | count[1] << 8 | count[2] << 16 | count[3] << 24, 1) << cases[i].name << ": one passed over";
  }
}

TEST_F(EngineSlots, IdentifyReturnsTheFirstMatchingRecord) {
  const auto finger = RandomFeatures(70);
  Store(1, 1, Template({Entry(RandomFeatures(71))}), {'A'});
  // Persons 2 and 3 both hold the probe's finger. Person 2 comes first in the walk, and its
  // subfactor 4 and payload B tell the two apart.
  Store(2, 4, Template({Entry(finger)}), {'B'});
  Store(3, 5, Template({Entry(finger)}), {'C'});
  SetCurrent(finger);
  WINBIO_IDENTITY id{};
  WINBIO_BIOMETRIC_SUBTYPE sub = 0;
  WINBIO_REJECT_DETAIL reject = 9;
  UCHAR* payload = nullptr;
  SIZE_T payloadSize = 0;
  // The hash pointer and size start at bogus values because the slot must set them to null and 0,
  // not leave them alone.
  UCHAR* hash = reinterpret_cast<UCHAR*>(1);
  SIZE_T hashSize = 3;
  ASSERT_EQ(e_->IdentifyFeatureSet(p(), &id, &sub, &payload, &payloadSize, &hash, &hashSize, &reject), S_OK);
  EXPECT_TRUE(host::SameIdentity(id, fixture::Person(2)));
  EXPECT_EQ(sub, 4);
  ASSERT_EQ(payloadSize, 1u);
  EXPECT_EQ(payload[0], 'B');
  EXPECT_EQ(hash, nullptr);
  EXPECT_EQ(hashSize, 0u);
  EXPECT_EQ(reject, 0u);

  SetCurrent(RandomFeatures(72));
  EXPECT_EQ(Identify(id, sub, reject), WINBIO_E_UNKNOWN_ID);
  EXPECT_EQ(id.Type, 0u);
  EXPECT_EQ(sub, 0);

  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  EXPECT_EQ(Identify(id, sub, reject), WINBIO_E_ENROLLMENT_IN_PROGRESS);
}

TEST_F(EngineSlots, StorageTableAndOperationsMustExist) {
  SetCurrent(RandomFeatures(80));
  WINBIO_IDENTITY id{};
  WINBIO_BIOMETRIC_SUBTYPE sub = 0;
  WINBIO_REJECT_DETAIL reject = 0;
  // This is a copy of the table, so removing one operation leaves the shared table whole. The copy
  // is local to the test, so the pipeline is pointed back at the real table before it goes out of
  // scope.
  WINBIO_STORAGE_INTERFACE partial = *host::SqliteStorageInterface();
  partial.QueryByContent = nullptr;
  pipeline_.StorageInterface = &partial;
  EXPECT_EQ(Identify(id, sub, reject), E_NOTIMPL);
  pipeline_.StorageInterface = nullptr;
  EXPECT_EQ(Identify(id, sub, reject), E_POINTER);
  pipeline_.StorageInterface = host::SqliteStorageInterface();
  EXPECT_EQ(Identify(id, sub, reject), WINBIO_E_UNKNOWN_ID) << "empty database";
}

// The features of an identification gate the next enrollment's first sample, on any pipeline
// of the process.
TEST_F(EngineSlots, IdentificationGatesTheNextEnrollment) {
  const auto identified = RandomFeatures(90);
  SetCurrent(identified);
  WINBIO_IDENTITY id{};
  WINBIO_BIOMETRIC_SUBTYPE sub = 0;
  WINBIO_REJECT_DETAIL reject = 0;
  EXPECT_EQ(Identify(id, sub, reject), WINBIO_E_UNKNOWN_ID) << "empty database, first capture still kept";

  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  SetCurrent(RandomFeatures(91));
  reject = 0;
  EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), WINBIO_E_BAD_CAPTURE) << "another finger";
  // A mismatch with the kept features leaves the detail at 0, whereas a sample with too few
  // minutiae gives 12; both return WINBIO_E_BAD_CAPTURE.
  EXPECT_EQ(reject, 0u);
  EXPECT_EQ(context().enrollmentSampleCount, 0u);
  SetCurrent(identified);
  EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK);
  SetCurrent(RandomFeatures(92));
  EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK) << "the first-capture copy was released";
  EXPECT_EQ(context().enrollmentSampleCount, 2u);
}

// Adds a second pipeline with its own engine context and in-memory database, using the same engine
// interface. The base fixture is set up first because e_ comes from it, and other_ is detached
// before the base is torn down.
class TwoPipelines : public EngineSlots {
 protected:
  void SetUp() override {
    EngineSlots::SetUp();
    other_.EngineHandle = INVALID_HANDLE_VALUE;
    other_.EngineInterface = e_;
    ASSERT_EQ(e_->Attach(&other_), S_OK);
    host::StorageOptions options;
    options.path = host::kInMemoryDatabase;
    ASSERT_EQ(host::AttachSqliteStorage(&other_, options), S_OK);
  }
  void TearDown() override {
    e_->Detach(&other_);
    host::SqliteStorageInterface()->Detach(&other_);
    EngineSlots::TearDown();
  }
  // Works on either pipeline, which must already be attached, since the features live in its
  // engine context. The old features are released before new ones are allocated and filled. A
  // failed ASSERT leaves only this helper, not the calling test.
  void SetCurrentOf(WINBIO_PIPELINE* pipeline, const fixture::Features& f) {
    engine::EngineContext& c = *engine::ContextOf(pipeline);
    engine::_AdapterReleaseFeatures(c.current);
    ASSERT_TRUE(engine::_AdapterAllocateFeatures(c.current));
    fixture::Fill(f, *c.current.features);
  }
  WINBIO_PIPELINE other_{};
};

TEST_F(TwoPipelines, FirstCaptureIsSharedAcrossThreads) {
  const auto identified = RandomFeatures(100);
  std::thread identify([&] {
    SetCurrentOf(&other_, identified);
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sub = 0;
    WINBIO_REJECT_DETAIL reject = 0;
    UCHAR* payload = nullptr;
    SIZE_T size = 0;
    EXPECT_EQ(e_->IdentifyFeatureSet(&other_, &id, &sub, &payload, &size, &payload, &size, &reject),
              WINBIO_E_UNKNOWN_ID);
  });
  // Joining here fixes the order: the identification is finished before the enrollment starts, so
  // the test shows that the kept features are visible from another thread.
  identify.join();

  std::thread enroll([&] {
    WINBIO_REJECT_DETAIL reject = 0;
    ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
    SetCurrentOf(p(), RandomFeatures(101));
    EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), WINBIO_E_BAD_CAPTURE);
    SetCurrentOf(p(), identified);
    EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK);
  });
  enroll.join();
}

// Both pipelines hammer the shared slot at once: identifications replace it while
// enrollment updates compare against it and release it. Run under the thread sanitizer
// this shows the slot's lock; anywhere it must neither crash nor corrupt a template.
TEST_F(TwoPipelines, ConcurrentIdentifyAndEnrollStayConsistent) {
  // One finger on both sides makes every update valid at any interleaving: the slot is either
  // empty or holds matching features. Both contexts are filled before the thread starts, and while
  // it runs each is used by one thread only.
  const auto finger = RandomFeatures(110);
  SetCurrentOf(&other_, finger);
  SetCurrentOf(p(), finger);
  std::atomic<bool> stop{false};
  std::thread identify([&] {
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sub = 0;
    WINBIO_REJECT_DETAIL reject = 0;
    UCHAR* payload = nullptr;
    SIZE_T size = 0;
    for (int i = 0; i < 40 && !stop; ++i) {
      e_->IdentifyFeatureSet(&other_, &id, &sub, &payload, &size, &payload, &size, &reject);
    }
  });
  WINBIO_REJECT_DETAIL reject = 0;
  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK) << i;
  stop = true;
  // The thread works on other_, so it must end before the fixture detaches that pipeline.
  identify.join();
  EXPECT_EQ(context().enrollmentTemplate.data()[5], 40);
}

}  // namespace

namespace {

// Identification keeps every stored record prepared between calls and splits large
// galleries over threads: the answer must stay the first matching record of the walk, and
// a change in storage must be seen at the next call.
TEST_F(EngineSlots, KeptGalleryFollowsStorageAndGivesTheFirstMatchInWalkOrder) {
  const auto finger = RandomFeatures(80);
  const Bytes genuine = Template({Entry(finger)});
  const Bytes other = Template({Entry(RandomFeatures(81))});
  // Only persons 400 and 650 hold the probe's finger, so each deletion moves the answer to a known
  // place: from 400 to 650, then to nobody.
  for (std::uint32_t n = 1; n <= 700; ++n) Store(n, 1, n == 400 || n == 650 ? genuine : other);
  SetCurrent(finger);
  WINBIO_IDENTITY id{};
  WINBIO_BIOMETRIC_SUBTYPE sub = 0;
  WINBIO_REJECT_DETAIL reject = 0;
  ASSERT_EQ(Identify(id, sub, reject), S_OK);
  EXPECT_TRUE(host::SameIdentity(id, fixture::Person(400)));
  ASSERT_EQ(Identify(id, sub, reject), S_OK) << "from the kept gallery";
  EXPECT_TRUE(host::SameIdentity(id, fixture::Person(400)));

  ASSERT_EQ(host::AttachedDatabase(p())->Delete(fixture::Person(400), 1), S_OK);
  ASSERT_EQ(Identify(id, sub, reject), S_OK);
  EXPECT_TRUE(host::SameIdentity(id, fixture::Person(650))) << "a deleted record is no longer found";

  ASSERT_EQ(host::AttachedDatabase(p())->Delete(fixture::Person(650), 1), S_OK);
  EXPECT_EQ(Identify(id, sub, reject), WINBIO_E_UNKNOWN_ID);
  Store(701, 1, genuine);
  ASSERT_EQ(Identify(id, sub, reject), S_OK);
  EXPECT_TRUE(host::SameIdentity(id, fixture::Person(701))) << "an added record is found";
  EXPECT_EQ(engine::ContextOf(p())->skippedRecords, 0u);
}

}  // namespace

/*
 * Drives the engine's enrollment slots through the fixture's pipeline and checks both the returned
 * codes and the template bytes held in the engine context. CreateEnrollment opens an enrollment,
 * accepted samples add entries up to a limit, and a successful commit, a discard or ClearContext
 * closes it. SetCurrent puts generated features into the context, and UpdateEnrollment takes its
 * sample from there. Commit and the duplicate check also use the storage attached to the same
 * pipeline, so those tests read and change the database directly.
 */
#include <gtest/gtest.h>

#include "slot_fixture.h"

namespace {

using fixture::Bytes;
using fixture::EngineSlots;
using fixture::RandomFeatures;

// The low byte comes first: 0x34 0x12 gives 0x1234. Both bytes are widened to int before the
// shift, so the cast drops nothing.
std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// One sample is enough for the status to turn from WINBIO_I_MORE_DATA to S_OK, yet a further
// sample is still appended while the enrollment is open.
TEST_F(EngineSlots, EnrollmentStateMachine) {
  WINBIO_REJECT_DETAIL reject = 0;
  EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(e_->GetEnrollmentStatus(p(), &reject), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(e_->DiscardEnrollment(p()), WINBIO_E_INVALID_DEVICE_STATE);

  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  EXPECT_EQ(e_->GetEnrollmentStatus(p(), &reject), WINBIO_I_MORE_DATA);
  EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), WINBIO_E_BAD_CAPTURE) << "no sample yet";
  EXPECT_EQ(reject, 12u);

  SetCurrent(RandomFeatures(10));
  reject = 0;
  ASSERT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK);
  // This has to be a copy, because the next update changes the template in the context and the
  // first entry is compared with it afterwards.
  const Bytes one(context().enrollmentTemplate.data(),
                  context().enrollmentTemplate.data() + context().enrollmentTemplate.size());
  EXPECT_EQ(e_->CreateEnrollment(p()), S_OK) << "a second create keeps the enrollment under way";
  EXPECT_EQ(context().enrollmentSampleCount, 1u);
  EXPECT_EQ(e_->GetEnrollmentStatus(p(), &reject), S_OK);

  SetCurrent(RandomFeatures(11));
  ASSERT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK);
  const std::uint8_t* t = context().enrollmentTemplate.data();
  const std::size_t size = context().enrollmentTemplate.size();
  ASSERT_GT(size, one.size());
  // Eight header bytes are followed by entries, each led by a two-byte length. The first length is
  // at 8 and its data at 10, so the second length is at 10 + l1; with l1 = 100 that is 110, and
  // its data starts at 112.
  const std::size_t l1 = Le16(t + 8);
  const std::size_t l2 = Le16(t + 10 + l1);
  EXPECT_EQ(size, 8 + (2 + l1) + (2 + l2));
  EXPECT_EQ(t[5], 2);
  EXPECT_EQ(t[6], 0xD1);
  EXPECT_EQ(t[7], 0x07);
  // The comparison starts at byte 8 because the header does change: the entry count at byte 5 goes
  // from 1 to 2.
  EXPECT_TRUE(std::equal(one.begin() + 8, one.end(), t + 8)) << "the first entry is kept as it was";

  EXPECT_EQ(e_->ClearContext(p()), S_OK);
  EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), WINBIO_E_INVALID_DEVICE_STATE) << "clearing closes the enrollment";
  EXPECT_TRUE(context().enrollmentTemplate.empty());
}

TEST_F(EngineSlots, CreateWithoutContextIsAnInvalidOperation) {
  WINBIO_PIPELINE detached{};
  detached.EngineHandle = INVALID_HANDLE_VALUE;
  EXPECT_EQ(e_->CreateEnrollment(&detached), WINBIO_E_INVALID_OPERATION);
}

// An entry the matcher could never use (fewer than 4 minutiae) does not make the
// enrollment ready.
TEST_F(EngineSlots, TooFewMinutiaeAreNotAppended) {
  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  WINBIO_REJECT_DETAIL reject = 0;
  SetCurrent(RandomFeatures(3, 3));
  EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), WINBIO_E_BAD_CAPTURE);
  EXPECT_EQ(reject, 12u);
  EXPECT_EQ(context().enrollmentSampleCount, 0u);
  EXPECT_TRUE(context().enrollmentTemplate.empty());
  // Same seed, one minutia more: four is the smallest count accepted, and the refusal before it
  // left the enrollment open.
  SetCurrent(RandomFeatures(3, 4));
  EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK);
}

// The entry count is one byte: once 255 entries are held the enrollment stays ready and
// further samples are not appended.
TEST_F(EngineSlots, TemplateStopsGrowingAt255Entries) {
  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  WINBIO_REJECT_DETAIL reject = 0;
  SetCurrent(RandomFeatures(4, 5));
  for (int i = 0; i < 255; ++i) ASSERT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK) << i;
  const std::size_t full = context().enrollmentTemplate.size();
  EXPECT_EQ(context().enrollmentTemplate.data()[5], 255);
  // The 256th sample reports success although nothing is added; one more entry would wrap the
  // count byte from 255 to 0.
  EXPECT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK);
  EXPECT_EQ(context().enrollmentTemplate.size(), full);
  EXPECT_EQ(context().enrollmentTemplate.data()[5], 255);
  EXPECT_EQ(context().enrollmentSampleCount, 255u);
}

TEST_F(EngineSlots, CommitStoresTheTemplateAndCloses) {
  WINBIO_IDENTITY id = fixture::Person(5);
  UCHAR payload[3] = {'b', 'o', 'b'};
  EXPECT_EQ(e_->CommitEnrollment(p(), &id, 2, nullptr, 0), WINBIO_E_INVALID_DEVICE_STATE);
  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  // A payload pointer with size 0 is refused, and neither this nor the null identity closes the
  // enrollment.
  EXPECT_EQ(e_->CommitEnrollment(p(), &id, 2, payload, 0), E_INVALIDARG);
  EXPECT_EQ(e_->CommitEnrollment(p(), nullptr, 2, payload, 3), E_POINTER);
  // Nothing appended: storage gets a null template and refuses it; the enrollment stays open.
  EXPECT_EQ(e_->CommitEnrollment(p(), &id, 2, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(context().enrollmentInProgress, 1u);

  WINBIO_REJECT_DETAIL reject = 0;
  SetCurrent(RandomFeatures(20));
  ASSERT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK);
  const Bytes enrolled(context().enrollmentTemplate.data(),
                       context().enrollmentTemplate.data() + context().enrollmentTemplate.size());
  ASSERT_EQ(e_->CommitEnrollment(p(), &id, 2, payload, 3), S_OK);
  EXPECT_EQ(context().enrollmentInProgress, 0u);
  EXPECT_EQ(context().enrollmentTemplate.size(), enrolled.size()) << "held until the next enrollment";

  std::vector<host::StoredRecord> records;
  ASSERT_EQ(host::AttachedDatabase(p())->QueryBySubject(id, 2, records), S_OK);
  EXPECT_EQ(records.at(0).templateBlob, enrolled);
  EXPECT_EQ(records.at(0).payloadBlob, (Bytes{'b', 'o', 'b'}));

  // The same identity and finger again: storage's refusal comes back, the enrollment stays open.
  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  EXPECT_TRUE(context().enrollmentTemplate.empty()) << "a new enrollment starts empty";
  // The features set before the commit are still current, so the new enrollment can take them
  // without another SetCurrent.
  ASSERT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK);
  EXPECT_EQ(e_->CommitEnrollment(p(), &id, 2, nullptr, 0), WINBIO_E_DUPLICATE_ENROLLMENT);
  EXPECT_EQ(context().enrollmentInProgress, 1u);
  EXPECT_EQ(e_->DiscardEnrollment(p()), S_OK);
  EXPECT_EQ(e_->DiscardEnrollment(p()), WINBIO_E_INVALID_DEVICE_STATE);
}

TEST_F(EngineSlots, DuplicateCheckComparesEveryEntryWithEveryStoredEntry) {
  // The finger and the flag start at values that a miss must overwrite, so the later checks for 0
  // and FALSE cannot pass on untouched variables.
  WINBIO_IDENTITY found{};
  WINBIO_BIOMETRIC_SUBTYPE finger = 9;
  BOOLEAN duplicate = TRUE;
  EXPECT_EQ(e_->CheckForDuplicate(p(), &found, &finger, &duplicate), WINBIO_E_INVALID_DEVICE_STATE);

  ASSERT_EQ(e_->CreateEnrollment(p()), S_OK);
  WINBIO_REJECT_DETAIL reject = 0;
  SetCurrent(RandomFeatures(30));
  ASSERT_EQ(e_->UpdateEnrollment(p(), &reject), S_OK);
  EXPECT_EQ(e_->CheckForDuplicate(p(), &found, &finger, &duplicate), S_OK) << "empty database";
  EXPECT_EQ(duplicate, FALSE);
  EXPECT_EQ(finger, 0);

  Store(1, 1, fixture::Template({fixture::Entry(RandomFeatures(31))}));
  EXPECT_EQ(e_->CheckForDuplicate(p(), &found, &finger, &duplicate), S_OK);
  EXPECT_EQ(duplicate, FALSE);

  // Only the turned copy is stored: the duplicate check makes no half-turn comparison.
  Store(2, 1, fixture::Template({fixture::Entry(RandomFeatures(30), true)}));
  EXPECT_EQ(e_->CheckForDuplicate(p(), &found, &finger, &duplicate), S_OK);
  EXPECT_EQ(duplicate, FALSE);

  // The match sits in the second entry of the record, so the check has to go past the first one,
  // which holds other features.
  Store(3, 6, fixture::Template({fixture::Entry(RandomFeatures(32)), fixture::Entry(RandomFeatures(30))}));
  EXPECT_EQ(e_->CheckForDuplicate(p(), &found, &finger, &duplicate), S_OK);
  EXPECT_EQ(duplicate, TRUE);
  EXPECT_TRUE(host::SameIdentity(found, fixture::Person(3)));
  EXPECT_EQ(finger, 6);

  // A damaged stored record is passed over and counted; the records after it are still compared.
  Bytes broken = fixture::Template({fixture::Entry(RandomFeatures(33))});
  broken[6] = 0;  // format code
  // Person 3 held the matching record; with it gone, a match can no longer hide whether the
  // damaged record was passed over.
  ASSERT_EQ(host::AttachedDatabase(p())->Delete(fixture::Person(3), 6), S_OK);
  Store(0, 1, broken);
  EXPECT_EQ(e_->CheckForDuplicate(p(), &found, &finger, &duplicate), S_OK);
  EXPECT_EQ(duplicate, FALSE);
  EXPECT_EQ(engine::ContextOf(p())->skippedRecords, 1u);
  Store(4, 2, fixture::Template({fixture::Entry(RandomFeatures(30))}));
  EXPECT_EQ(e_->CheckForDuplicate(p(), &found, &finger, &duplicate), S_OK);
  EXPECT_EQ(duplicate, TRUE);
  EXPECT_TRUE(host::SameIdentity(found, fixture::Person(4)));
  // Still 1 after a second walk over the same damaged record: the count starts afresh with each
  // check and does not add up to 2.
  EXPECT_EQ(engine::ContextOf(p())->skippedRecords, 1u);
}

}  // namespace

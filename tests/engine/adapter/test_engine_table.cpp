/*
 * Checks the engine's function table from the outside: how it is handed out, its binary layout,
 * and the slots that answer without looking at a sample. The first tests need only the table, and
 * the lifecycle test builds a bare pipeline to follow Attach and Detach step by step. The TEST_F
 * tests start from the EngineSlots fixture, which has already attached engine and storage. All
 * engine state hangs on the pipeline, where EngineHandle and EngineContext together tell whether
 * an engine is attached. Many checks preload an output with an odd value to see whether a call
 * wrote to it.
 */
#include <gtest/gtest.h>

#include "slot_fixture.h"

namespace {

using fixture::EngineSlots;

// Both queries must give the same address, so callers share one table and a change made through
// one pointer would be seen by all of them.
TEST(EngineTable, QueryHandsOutOneStaticTable) {
  EXPECT_EQ(engine::QueryEngineInterface(nullptr), E_POINTER);
  WINBIO_ENGINE_INTERFACE* first = nullptr;
  WINBIO_ENGINE_INTERFACE* second = nullptr;
  ASSERT_EQ(engine::QueryEngineInterface(&first), S_OK);
  ASSERT_EQ(engine::QueryEngineInterface(&second), S_OK);
  EXPECT_EQ(first, second);
}

TEST(EngineTable, HeaderAndSlotsInTableOrder) {
  WINBIO_ENGINE_INTERFACE* t = nullptr;
  ASSERT_EQ(engine::QueryEngineInterface(&t), S_OK);
  EXPECT_EQ(t->Version.MajorVersion, 1);
  EXPECT_EQ(t->Version.MinorVersion, 0);
  EXPECT_EQ(t->Type, 2u);
  // The size follows from the layout: a 32-byte header and 41 pointers of 8 bytes give 32 + 328 =
  // 360. The number holds for 64-bit builds, and a slot added or removed changes it.
  EXPECT_EQ(t->Size, 360u);
  EXPECT_EQ(platform::FormatGuid(t->AdapterId), "{DE7C2735-7C4E-43E0-B43D-47B544B6D469}");

  namespace a = engine::adapter;
  // The order here is the contract, since the service calls slots by position. Two functions of
  // the same signature could be swapped without a compiler error, and only this comparison would
  // show it.
  const void* expected[21] = {reinterpret_cast<const void*>(&a::Attach),
                              reinterpret_cast<const void*>(&a::Detach),
                              reinterpret_cast<const void*>(&a::ClearContext),
                              reinterpret_cast<const void*>(&a::QueryPreferredFormat),
                              reinterpret_cast<const void*>(&a::QueryIndexVectorSize),
                              reinterpret_cast<const void*>(&a::QueryHashAlgorithms),
                              reinterpret_cast<const void*>(&a::SetHashAlgorithm),
                              reinterpret_cast<const void*>(&a::QuerySampleHint),
                              reinterpret_cast<const void*>(&a::AcceptSampleData),
                              reinterpret_cast<const void*>(&a::ExportEngineData),
                              reinterpret_cast<const void*>(&a::VerifyFeatureSet),
                              reinterpret_cast<const void*>(&a::IdentifyFeatureSet),
                              reinterpret_cast<const void*>(&a::CreateEnrollment),
                              reinterpret_cast<const void*>(&a::UpdateEnrollment),
                              reinterpret_cast<const void*>(&a::GetEnrollmentStatus),
                              reinterpret_cast<const void*>(&a::GetEnrollmentHash),
                              reinterpret_cast<const void*>(&a::CheckForDuplicate),
                              reinterpret_cast<const void*>(&a::CommitEnrollment),
                              reinterpret_cast<const void*>(&a::DiscardEnrollment),
                              reinterpret_cast<const void*>(&a::ControlUnit),
                              reinterpret_cast<const void*>(&a::ControlUnitPrivileged)};
  // Read the slots as the service sees them: 41 pointers from byte 32 on.
  const auto* slots = reinterpret_cast<const void* const*>(reinterpret_cast<const std::uint8_t*>(t) + 32);
  // The first 21 slots must match the list, and the other 20 must be null, which marks them as not
  // offered.
  for (int i = 0; i < 41; ++i) {
    if (i < 21) {
      EXPECT_EQ(slots[i], expected[i]) << "slot " << i;
    } else {
      EXPECT_EQ(slots[i], nullptr) << "slot " << i;
    }
  }
}

TEST(EngineLifecycle, AttachDetachMoveTheHandle) {
  WINBIO_ENGINE_INTERFACE* e = nullptr;
  ASSERT_EQ(engine::QueryEngineInterface(&e), S_OK);
  WINBIO_PIPELINE p{};
  // A null handle is the mark of an attached engine, and INVALID_HANDLE_VALUE the mark of a free
  // one. A pipeline that was merely zeroed is therefore refused, and no context may be created for
  // it.
  p.EngineHandle = nullptr;  // looks attached already
  EXPECT_EQ(e->Attach(&p), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(p.EngineContext, nullptr);

  p.EngineHandle = INVALID_HANDLE_VALUE;
  ASSERT_EQ(e->Attach(&p), S_OK);
  EXPECT_EQ(p.EngineHandle, nullptr);
  ASSERT_NE(p.EngineContext, nullptr);
  auto* context = p.EngineContext;
  // Either sign of an attached engine is enough for a refusal. The context must survive the second
  // Attach, or the first one would be lost.
  p.EngineHandle = INVALID_HANDLE_VALUE;  // even so, a context is there
  EXPECT_EQ(e->Attach(&p), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(p.EngineContext, context);
  // Puts back the handle value that Attach had left, so Detach meets a properly attached pipeline.
  p.EngineHandle = nullptr;

  const engine::EngineContext& c = *engine::ContextOf(&p);
  EXPECT_EQ(c.securityLevel, 4);
  EXPECT_EQ(c.maxTemplateSize, 1024u);
  // Attach prepares the two working feature sets and the workspace in advance. The current sample
  // stays empty until one is delivered.
  EXPECT_TRUE(c.templateFeatures.held());
  EXPECT_TRUE(c.altFeatures.held());
  EXPECT_FALSE(c.current.held());
  EXPECT_NE(c.workspace, nullptr);

  EXPECT_EQ(e->Detach(&p), S_OK);
  EXPECT_EQ(p.EngineContext, nullptr);
  // Detach restores the free mark, so the same pipeline could be attached again.
  EXPECT_EQ(p.EngineHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(e->Detach(&p), S_OK) << "detaching twice does nothing";
  EXPECT_EQ(e->Attach(nullptr), E_POINTER);
  EXPECT_EQ(e->Detach(nullptr), E_POINTER);
}

TEST(EngineThresholds, SecurityLevelsClamp) {
  // The index is the level. Levels below 1 act like 1 and levels above 7 like 7, so -5 gives 65
  // and 9 gives 820. Level 4, which a new context starts with, needs a score of 325.
  const int expected[] = {65, 65, 115, 200, 325, 465, 630, 820, 820, 820};
  for (int level = 0; level < 10; ++level) EXPECT_EQ(engine::MatchThreshold(level), expected[level]) << level;
  EXPECT_EQ(engine::MatchThreshold(-5), 65);
}

TEST_F(EngineSlots, QuerySlotsAnswerFixedValues) {
  SIZE_T value = 77;
  EXPECT_EQ(e_->QuerySampleHint(p(), &value), S_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(e_->QueryIndexVectorSize(p(), &value), S_OK);
  EXPECT_EQ(value, 0u);
  // These three slots answer E_NOTIMPL even for null arguments, so they do not check pointers
  // first. That sets them apart from the slots that return E_POINTER for a null pipeline.
  EXPECT_EQ(e_->QueryHashAlgorithms(nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(e_->SetHashAlgorithm(nullptr, 0, nullptr), E_NOTIMPL);
  EXPECT_EQ(e_->GetEnrollmentHash(nullptr, nullptr, nullptr), E_NOTIMPL);

  WINBIO_REGISTERED_FORMAT format{9, 9};
  GUID vendor = GUID_NULL;
  struct Case {
    bool pipeline, standard, vendorFormat;
  };
  // Each case leaves out exactly one of the three pointers, so each check is proven by itself.
  for (const Case c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
    EXPECT_EQ(e_->QueryPreferredFormat(c.pipeline ? p() : nullptr, c.standard ? &format : nullptr,
                                       c.vendorFormat ? &vendor : nullptr),
              E_POINTER);
  }
  // Read after all three refusals. The two outputs were passed in where the case allowed it, so a
  // slot that wrote before checking all its pointers would be caught here.
  EXPECT_EQ(format.Owner, 9) << "nothing written on failure";
  EXPECT_EQ(vendor, GUID_NULL);
  ASSERT_EQ(e_->QueryPreferredFormat(p(), &format, &vendor), S_OK);
  EXPECT_EQ(format.Owner, 0x001B);
  EXPECT_EQ(format.Type, 0x0401);
  EXPECT_EQ(platform::FormatGuid(vendor), "{4564A3ED-711D-4C5A-B973-A4C604492C9C}");
}

TEST_F(EngineSlots, ControlCodesAreAllRefused) {
  UCHAR send[4] = {}, receive[4] = {};
  SIZE_T received = 5;
  ULONG status = 6;
  // The codes span both ends of the range, to show that no special value gets through either slot.
  for (ULONG code : {0u, 1u, 0x800u, 0xFFFFFFFFu}) {
    EXPECT_EQ(e_->ControlUnit(p(), code, send, 4, receive, 4, &received, &status), E_INVALIDARG);
    EXPECT_EQ(e_->ControlUnitPrivileged(p(), code, send, 4, receive, 4, &received, &status), E_INVALIDARG);
  }
  // A refused code must leave both outputs alone, so callers cannot rely on them being zeroed.
  EXPECT_EQ(received, 5u);
  EXPECT_EQ(status, 6u);
  // Pointers are checked before the code: code 1 with valid buffers gave E_INVALIDARG above, and
  // with a null pointer it gives E_POINTER.
  EXPECT_EQ(e_->ControlUnit(p(), 1, nullptr, 0, receive, 4, &received, &status), E_POINTER);
  EXPECT_EQ(e_->ControlUnitPrivileged(p(), 1, send, 4, receive, 4, nullptr, &status), E_POINTER);
  EXPECT_EQ(e_->ControlUnit(p(), 1, send, 4, receive, 4, &received, nullptr), E_POINTER);
}

// Every slot refuses a null pipeline before touching anything else.
TEST_F(EngineSlots, NullPipelineIsRefusedEverywhere) {
  WINBIO_REJECT_DETAIL reject = 0;
  WINBIO_IDENTITY id{};
  WINBIO_BIOMETRIC_SUBTYPE sub = 0;
  BOOLEAN flag = 0;
  UCHAR* blob = nullptr;
  SIZE_T size = 0;
  UCHAR buffer[8] = {};
  ULONG status = 0;
  WINBIO_BIR bir{};
  // The outputs passed here are valid, so E_POINTER can only come from the missing pipeline. The
  // calls run in the order listed, and a failure message gives the position from zero: "call 4" is
  // ExportEngineData.
  const HRESULT results[] = {
      e_->ClearContext(nullptr),
      e_->QueryIndexVectorSize(nullptr, &size),
      e_->QuerySampleHint(nullptr, &size),
      e_->AcceptSampleData(nullptr, &bir, sizeof bir, 1, &reject),
      e_->ExportEngineData(nullptr, 0x20, &bir, &size),
      e_->VerifyFeatureSet(nullptr, &id, 1, &flag, &blob, &size, &blob, &size, &reject),
      e_->IdentifyFeatureSet(nullptr, &id, &sub, &blob, &size, &blob, &size, &reject),
      e_->CreateEnrollment(nullptr),
      e_->UpdateEnrollment(nullptr, &reject),
      e_->GetEnrollmentStatus(nullptr, &reject),
      e_->CheckForDuplicate(nullptr, &id, &sub, &flag),
      e_->CommitEnrollment(nullptr, &id, 1, nullptr, 0),
      e_->DiscardEnrollment(nullptr),
      e_->ControlUnit(nullptr, 1, buffer, 8, buffer, 8, &size, &status),
  };
  for (std::size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], E_POINTER) << "call " << i;
}

}  // namespace

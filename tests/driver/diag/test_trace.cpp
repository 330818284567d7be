// The tracing provider: enable rules and when the queue errors are sent.
#include <gtest/gtest.h>

#include <vector>

#include "driver/diag/trace.h"
#include "platform/clock.h"
#include "platform/hresult.h"

namespace {

using driver::QueueTrace;
using driver::TraceEnableRequest;

// Collects what the provider sends through a sink that writes to records_. The sink captures this,
// so TearDown must put the previous one back before the fixture is destroyed.
class TraceProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    driver::RegisterTraceProvider();
    previous_ = driver::SetTraceSink([this](const driver::TraceRecord& r) { records_.push_back(r); });
  }
  void TearDown() override {
    driver::TraceEnableCallback(driver::WMI_DISABLE_EVENTS, {});
    driver::SetTraceSink(previous_);
    // One test unregisters the provider itself, so this can be the second call in a row.
    driver::UnregisterTraceProvider();
  }
  // A failed ASSERT leaves only this helper; the calling test carries on.
  static void Enable(UCHAR level, ULONG flags, std::uint64_t logger = 0x1234) {
    ASSERT_EQ(driver::TraceEnableCallback(driver::WMI_ENABLE_EVENTS, {logger, level, flags}), ERROR_SUCCESS);
  }

  std::vector<driver::TraceRecord> records_;
  driver::TraceSink previous_;
};

TEST_F(TraceProvider, EnableRecordsAndDisableClearsTheSession) {
  Enable(driver::TRACE_LEVEL_VERBOSE, 0xFF, 0xABCD);
  const TraceEnableRequest on = driver::CurrentTraceSettings();
  EXPECT_EQ(on.loggerHandle, 0xABCDu);
  EXPECT_EQ(on.level, driver::TRACE_LEVEL_VERBOSE);
  EXPECT_EQ(on.flags, 0xFFu);
  // The disable request carries non-zero values on purpose: the zeros read back below show that
  // they are ignored, not stored.
  EXPECT_EQ(driver::TraceEnableCallback(driver::WMI_DISABLE_EVENTS, {0x9999, 9, 9}), ERROR_SUCCESS);
  const TraceEnableRequest off = driver::CurrentTraceSettings();
  EXPECT_EQ(off.loggerHandle, 0u);
  EXPECT_EQ(off.level, 0);
  EXPECT_EQ(off.flags, 0u);
}

TEST_F(TraceProvider, OtherRequestCodesAreRejectedAndChangeNothing) {
  Enable(driver::TRACE_LEVEL_ERROR, 0x08);
  // The list skips 4 and 5, the enable and disable codes in the Windows headers. The rejected
  // requests carry a different handle and flags, so a stored one would show up below.
  for (ULONG code : {0u, 1u, 2u, 3u, 6u, 7u, 8u, 9u, 0xFFFFFFFFu}) {
    EXPECT_EQ(driver::TraceEnableCallback(code, {0x5555, 5, 0}), ERROR_INVALID_PARAMETER) << code;
  }
  EXPECT_EQ(driver::CurrentTraceSettings().loggerHandle, 0x1234u);
  EXPECT_EQ(driver::CurrentTraceSettings().flags, 0x08u);
}

// Two conditions must both hold: the level is numerically at least TRACE_LEVEL_ERROR, and flag bit
// 0x08 is set. Critical is a lower number than error, so it sends nothing. 0xF7 has every bit of
// the byte except 0x08 and fails even at verbose.
TEST_F(TraceProvider, QueueErrorsNeedTheQueueFlagAtErrorLevelOrAbove) {
  struct Case {
    UCHAR level;
    ULONG flags;
    bool sent;
  } cases[] = {
      {driver::TRACE_LEVEL_ERROR, 0x08, true},    {driver::TRACE_LEVEL_VERBOSE, 0x08, true},
      {driver::TRACE_LEVEL_WARNING, 0xFF, true},  {driver::TRACE_LEVEL_CRITICAL, 0x08, false},
      {driver::TRACE_LEVEL_NONE, 0x08, false},    {driver::TRACE_LEVEL_VERBOSE, 0x07, false},
      {driver::TRACE_LEVEL_VERBOSE, 0xF7, false},
  };
  for (const Case& c : cases) {
    records_.clear();
    // Each case enables again without disabling first, so the new level and flags must replace the
    // old ones.
    Enable(c.level, c.flags);
    driver::TraceQueueError(QueueTrace::QueueCreationFailed);
    EXPECT_EQ(records_.size(), c.sent ? 1u : 0u) << "level " << int(c.level) << " flags " << c.flags;
  }
}

TEST_F(TraceProvider, NothingIsSentWhileDisabledOrUnregistered) {
  driver::TraceQueueError(QueueTrace::NoDeviceObject);  // never enabled
  Enable(driver::TRACE_LEVEL_ERROR, 0x08);
  driver::TraceEnableCallback(driver::WMI_DISABLE_EVENTS, {});
  driver::TraceQueueError(QueueTrace::NoDeviceObject);
  // Enabled again so that only the unregistration can be what stops the last message.
  Enable(driver::TRACE_LEVEL_ERROR, 0x08);
  driver::UnregisterTraceProvider();
  driver::TraceQueueError(QueueTrace::NoDeviceObject);
  EXPECT_TRUE(records_.empty());
}

TEST_F(TraceProvider, MessagesCarryGuidNumberFlagsSequenceAndTime) {
  // This clock takes over from here to the end of the test. It is not advanced, so all three
  // timestamps must equal its current time.
  platform::SimulatedClock clock;
  platform::ScopedClock use(clock);
  Enable(driver::TRACE_LEVEL_ERROR, 0x08, 0x77);
  driver::TraceQueueError(QueueTrace::NoFrameworkDevice);
  driver::TraceQueueError(QueueTrace::NoDeviceObject);
  driver::TraceQueueError(QueueTrace::QueueCreationFailed);
  ASSERT_EQ(records_.size(), 3u);
  // The numbers follow the order of the three calls above, from NoFrameworkDevice to
  // QueueCreationFailed.
  const USHORT numbers[] = {10, 11, 12};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records_[i].messageNumber, numbers[i]);
    EXPECT_EQ(records_[i].messageGuid, driver::kTraceMessageGuid);
    EXPECT_EQ(records_[i].messageFlags, 0x2Bu);
    EXPECT_EQ(records_[i].loggerHandle, 0x77u);
    EXPECT_EQ(records_[i].timestamp, clock.SystemTime());
  }
  // Only the steps between sequence numbers are compared, so the test does not depend on where the
  // count starts.
  EXPECT_EQ(records_[1].sequence, records_[0].sequence + 1);
  EXPECT_EQ(records_[2].sequence, records_[1].sequence + 1);
  // Pinning the GUIDs as text makes an accidental change to either one fail here.
  EXPECT_EQ(platform::FormatGuid(driver::kTraceMessageGuid), "{1E30FBF5-E764-37B1-961E-E7D1C668D243}");
  EXPECT_EQ(platform::FormatGuid(driver::kTraceControlGuid), "{0D51A335-B529-4EFE-B3DA-CA031D072D16}");
}

}  // namespace

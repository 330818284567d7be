// Control codes this system's engine adapter answers through ControlUnit, shared by the
// engine and the biometric service.
#pragma once

#include "platform/win_types.h"

// Receives a 4-byte little-endian count: the unusable stored records the pipeline's last
// identification passed over. Nothing is sent.
inline constexpr ULONG kEngineControlSkippedRecords = 0x00E10001;

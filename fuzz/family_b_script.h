// The script language of the scripted family B sensor (fuzz_family_b_device):
// each command the driver sends takes the next reply from the input.
#pragma once

#include <cstdint>

namespace fuzzing {

// How the scripted sensor answers one command: u8 kind, then per kind
//   kEcho: u8 status, u16 length, reply bytes    kRaw: u16 length, bytes
//   kSilence: nothing                            kImage: u16 damaged packet, u8 grey, u16 length, bytes
//   kFailedWrite: u8 (bit 0: stall, else time-out)
enum ReplyKind : std::uint8_t { kEcho, kRaw, kSilence, kImage, kFailedWrite, kReplyKinds };

}  // namespace fuzzing

// The script language of the bent family A sensor (fuzz_family_a_device): each
// control request takes the next step of the input, and each frame packet the
// request put on the bulk endpoint takes the step after it.
#pragma once

#include <cstdint>

namespace fuzzing {

// How one control request is answered: u8 kind, then per kind
//   kAnswer: nothing (the sensor's own answer)   kOtherBytes: u16 length, bytes over the sensor's reply
//   kStall, kTimeout, kVanish: nothing
enum ControlKind : std::uint8_t { kAnswer, kOtherBytes, kStall, kTimeout, kVanish, kControlKinds };

// What becomes of one frame packet: u8 kind, then per kind
//   kKeep, kDrop: nothing   kCut: u32 length   kOverwrite: u32 offset, u16 length, bytes
enum FrameKind : std::uint8_t { kKeep, kCut, kOverwrite, kDrop, kFrameKinds };

}  // namespace fuzzing

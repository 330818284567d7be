// Training frames taken the way the driver takes them: generated fingers and their casts
// shown to the simulated family A optical sensor, captured by the driver's own family A
// device object (background, exposure, valid-finger test, distortion correction and
// compensation), and cropped from the compensated frame the fake-finger check judges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/liveness/train_data.h"

namespace liveness {

struct CaptureCounts {
  int captured = 0;
  int refused = 0;  // the driver's valid-finger test turned the touch down: no frame
};

// For each finger of the set `seed` (first .. first + count - 1): `liveCount` live
// impressions and `fakeCount` casts, the materials rotating over the generator's four.
// Each touch is one capture on a fresh background; a touch the driver refuses gives no
// sample. Runs on `threads` threads under a simulated clock; deterministic.
std::vector<Sample> CaptureSamples(std::uint64_t seed, int first, int count, int liveCount, int fakeCount, int threads,
                                   CaptureCounts* counts = nullptr);

// Writes every sample's crop as a PNG into `dir`/live or `dir`/fake (created), named
// after the finger, impression and material; a folder liveness-train --live/--fake reads.
bool WriteSampleFolders(const std::string& dir, const std::vector<Sample>& samples, std::string& error);

}  // namespace liveness

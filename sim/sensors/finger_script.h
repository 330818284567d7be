// What happens on a simulated sensor's platform over time: fingers placed, held and
// lifted. Times count from the moment the sensor is attached, on the platform clock.
//
// Text form (for command lines and tests): events separated by blanks or ';'
//   place@500ms:3/2   finger 3, impression 2 placed at 0.5 s (finger and impression
//                     default to 1; "place@1.5s" uses seconds)
//   lift@2500ms       the finger leaves the platform
//   fake@700ms:3/1    a cast of finger 3 (impression 1) is placed, in gelatine
//   fake@1s:silicone  a cast of finger 1 in another material: gelatine, silicone,
//                     latex or glue (the generator's cast materials)
//   fake@1s:latex:3/1 the material, then the finger
// "place@0" alone keeps finger 1 on the platform for ever.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/fingers/synth.h"

namespace sim {

using Millis = std::chrono::milliseconds;

struct FingerEvent {
  Millis at{0};
  bool placed = false;  // false: lifted
  int finger = 1;
  int impression = 1;
  bool fake = false;
  SpoofMaterial material = SpoofMaterial::Gelatine;  // of a cast
};

struct FingerState {
  bool present = false;
  int finger = 0;
  int impression = 0;
  bool fake = false;
  SpoofMaterial material = SpoofMaterial::Gelatine;  // of a cast
  Millis since{0};                                   // when the current state (present or absent) began
};

class FingerScript {
 public:
  FingerScript() = default;  // an empty platform, for ever

  FingerScript& Place(Millis at, int finger = 1, int impression = 1);
  FingerScript& PlaceFake(Millis at, int finger = 1, int impression = 1,
                          SpoofMaterial material = SpoofMaterial::Gelatine);
  FingerScript& Lift(Millis at);
  // Place at `at` and lift after `duration`.
  FingerScript& Touch(Millis at, Millis duration, int finger = 1, int impression = 1);

  // The platform at time t (events at exactly t have happened).
  FingerState At(Millis t) const;
  // The first moment after `t` at which the platform changes, if any.
  std::optional<Millis> NextChange(Millis t) const;
  const std::vector<FingerEvent>& Events() const { return events_; }
  // The same script with every event `offset` later.
  FingerScript Shifted(Millis offset) const;

  // Parses the text form; nullopt and a message for malformed text.
  static std::optional<FingerScript> Parse(std::string_view text, std::string* error = nullptr);
  // The text form, with a cast's material only when it is not gelatine.
  std::string ToString() const;

 private:
  FingerScript& Add(FingerEvent e);
  std::vector<FingerEvent> events_;  // sorted by time, stable for equal times
};

}  // namespace sim

// The polling half of a capture run, free of the device: how often and how
// long to poll for the interval the sensor reports, and when a series of
// readings makes a touch.
#pragma once

#include <algorithm>
#include <cstdint>

namespace driver {

// The poll schedule of one run. The interval the sensor reports is taken
// within 1..1000 ms: the rate (polls per second) divides the poll counter for
// the indicator blink, so it must never be 0, and a negative interval must
// not become an endless sleep.
struct PollSchedule {
  static constexpr std::int32_t kShortestInterval = 1;
  static constexpr std::int32_t kLongestInterval = 1000;

  std::int32_t interval = 0;  // milliseconds between polls
  std::int32_t rate = 0;      // polls per second, at least 1
  std::int64_t maxTries = 0;  // polls before the time limit

  static constexpr PollSchedule For(std::int32_t reportedInterval, std::uint32_t timeoutSeconds) {
    PollSchedule s;
    s.interval = std::clamp(reportedInterval, kShortestInterval, kLongestInterval);
    s.rate = 1000 / s.interval;
    s.maxTries = static_cast<std::int64_t>(timeoutSeconds) * s.rate;
    return s;
  }

  // The indicator blinks once a second: on at the first poll of each second,
  // off at the next; 1 on, 0 off, -1 left alone.
  constexpr int IndicatorAt(std::int64_t poll) const {
    const std::int64_t phase = poll % rate;
    return phase == 0 ? 1 : phase == 1 ? 0 : -1;
  }
};

// The touch detector: a finger must be seen on touchCount consecutive polls,
// and a finger already there when polling starts counts only on a sensor
// that tells a new touch from a resting finger itself.
struct TouchDetector {
  std::int32_t touchCount;
  bool fingerOnPrev;
  std::int32_t fingerOnCount = 0;

  // Returns true when this reading completes a touch.
  bool Reading(bool fingerOn) {
    if (!fingerOn) {
      fingerOnPrev = false;
      fingerOnCount = 0;
      return false;
    }
    if (fingerOnPrev) {
      fingerOnCount = 0;  // the resting finger must first be lifted
      return false;
    }
    if (fingerOnCount + 1 >= touchCount) {
      fingerOnCount = 0;
      return true;
    }
    ++fingerOnCount;
    return false;
  }
};

}  // namespace driver

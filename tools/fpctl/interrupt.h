// Ctrl-C as a request to stop: while an InterruptGuard lives, SIGINT only sets a flag, so a
// command can cancel what it does (a capture, the sensor's preparation) and say so, ending
// with kExitCancelled instead of dying silently.
#pragma once

namespace fpctl {

// Nested guards share the flag; the outermost one clears it when made and restores the
// previous handling when it goes.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// Ctrl-C was pressed while a guard lived (stays set until the next outermost guard).
bool Interrupted();

}  // namespace fpctl

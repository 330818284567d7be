/*
 * Turns SIGINT into a flag to be polled, with a count of guards deciding which one installs and
 * restores the handler.
 */
#include "tools/fpctl/interrupt.h"

#include <signal.h>

namespace fpctl {

namespace {

// volatile sig_atomic_t is a type that a signal handler may portably write.
volatile sig_atomic_t g_interrupted = 0;
int g_guards = 0;  // guards alive (made and destroyed on the main thread)
struct sigaction g_previous {};

void OnInterrupt(int) {
  g_interrupted = 1;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  if (g_guards++ > 0) return;
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &g_previous);
}

InterruptGuard::~InterruptGuard() {
  if (--g_guards > 0) return;
  sigaction(SIGINT, &g_previous, nullptr);
}

bool Interrupted() {
  return g_interrupted != 0;
}

}  // namespace fpctl

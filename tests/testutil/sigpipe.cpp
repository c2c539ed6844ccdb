/*
 * Works on the calling thread's signal mask, so blocking SIGPIPE here leaves threads that are
 * already running as they were.
 */
#include "testutil/sigpipe.hpp"

#include <pthread.h>


namespace kiv::testing {
namespace {
sigset_t sigpipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

void blockSigpipeInThisThread() {
  const sigset_t pipe = sigpipeOnly();
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

bool sigpipeBlockedHere() {
  sigset_t mask;
  // With a null set, pthread_sigmask changes nothing and just reports the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace kiv::testing

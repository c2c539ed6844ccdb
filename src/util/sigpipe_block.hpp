#pragma once

#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and the POSIX signal-set calls are declared here

namespace kiv {

// While alive, SIGPIPE is blocked in the calling thread: a write to a peer
// that has gone fails with EPIPE instead of ending the process. A SIGPIPE
// raised meanwhile is taken away before the old mask comes back; one that was
// already waiting stays.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t saved_{};
  bool wasPending_ = false;
};

}  // namespace kiv

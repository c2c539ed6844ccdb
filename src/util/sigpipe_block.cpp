/*
 * Blocks SIGPIPE for one thread over an object's lifetime; a snapshot of pending signals tells the
 * destructor whether it may consume one.
 */
#include "util/sigpipe_block.hpp"

#include <pthread.h>

#include <ctime>

namespace kiv {

SigpipeBlock::SigpipeBlock() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
}

SigpipeBlock::~SigpipeBlock() {
  sigset_t pending;
  sigpending(&pending);
  if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
    // A zero timeout makes this a poll.
    const timespec now{0, 0};
    sigtimedwait(&pipe_, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace kiv

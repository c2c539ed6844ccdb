#pragma once

#include "util/sigpipe_block.hpp"

// The test binaries keep SIGPIPE's default action, so that code under test
// which forgets to guard its own writes ends with that signal instead of
// passing. Test code that writes to peers which may have gone blocks it for
// its own thread only (kiv::SigpipeBlock for a scope).
namespace kiv::testing {

// For server threads: blocked in the calling thread from now on; threads it
// starts afterwards inherit the mask. A write to a closed peer then fails
// with EPIPE in that thread.
void blockSigpipeInThisThread();

// Whether SIGPIPE is blocked in the calling thread, and whether one waits
// for it or for the process.
bool sigpipeBlockedHere();
bool sigpipePending();

}  // namespace kiv::testing

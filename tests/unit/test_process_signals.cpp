// Test servers in this binary write to peers that may already have hung up
// (a client that gave up on a handshake, say); that must be an error return,
// not a signal that ends the whole test binary.
#include <csignal>

namespace {
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

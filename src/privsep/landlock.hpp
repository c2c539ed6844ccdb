#pragma once

#include "util/error.hpp"

namespace kiv::privsep {

// What the kernel's Landlock gave.
struct LandlockGiven {
  int abi = 0;          // 0: the kernel has no Landlock, which is not an error
  bool scoped = false;  // abstract unix sockets and signals kept to the process
};

// Confines the calling process with Landlock, as far as the kernel offers
// it: no writing, creating, removing, executing anywhere, and reading only
// beneath what TLS and name resolution need; from ABI 6 on, no connecting to
// an abstract unix socket and no signal to a process outside its own domain.
Result<LandlockGiven> restrictWithLandlock();

}  // namespace kiv::privsep

#pragma once

#include "util/error.hpp"

namespace kiv::privsep {

// Confines the calling process's file access with Landlock, as far as the
// kernel offers it: no writing, creating, removing, executing anywhere, and
// reading only beneath what TLS and name resolution need. Returns the ABI
// version the kernel gave (0 when it has no Landlock, which is not an error).
Result<int> restrictFileAccess();

}  // namespace kiv::privsep

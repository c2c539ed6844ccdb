#pragma once

#include "util/error.hpp"

namespace kiv::net {

// What a failed exchange means for a caller that might retry, by libcurl's
// code (a CURLcode): a peer out of reach, silent or too slow is Temporary.
ErrorKind transportErrorKind(int curlCode);

}  // namespace kiv::net

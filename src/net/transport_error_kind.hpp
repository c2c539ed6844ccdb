#pragma once

#include "util/error.hpp"

namespace kiv::net {

// What a failed exchange means for a caller that might retry, by libcurl's
// code (a CURLcode): a peer out of reach, silent or too slow is Temporary.
ErrorKind transportErrorKind(int curlCode);

// The same for a failed name lookup, by getaddrinfo's code (EAI_*): a name
// that does not resolve is Temporary, as libcurl's resolve failure is; a
// lookup the caller asked for wrongly is not.
ErrorKind lookupErrorKind(int gaiCode);

}  // namespace kiv::net

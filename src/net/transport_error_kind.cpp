/*
 * Sorts failure codes of libcurl and getaddrinfo into Temporary or Other with two separate
 * switches that keep no state; a code that no case lists comes out as Other.
 */
#include "net/transport_error_kind.hpp"

#include <netdb.h>

#include <curl/curl.h>

namespace kiv::net {

ErrorKind transportErrorKind(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:  // our connect, handshake and low-speed limits
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::Temporary;
    default:
      return ErrorKind::Other;
  }
}

ErrorKind lookupErrorKind(int gaiCode) {
  switch (gaiCode) {
    case EAI_AGAIN:  // "Temporary failure in name resolution"
    case EAI_FAIL:
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
    // The cause is then in errno, which is not looked at here, so every such failure counts as
    // Temporary.
    case EAI_SYSTEM:
      return ErrorKind::Temporary;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace kiv::net

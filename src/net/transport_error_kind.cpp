#include "net/transport_error_kind.hpp"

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

}  // namespace kiv::net

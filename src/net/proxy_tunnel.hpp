#pragma once

#include <string>

#include "net/dial.hpp"
#include "util/error.hpp"

namespace kiv::net {

// A CONNECT tunnel to host:port through `proxy`, opened by libcurl so that the
// proxy and no-proxy rules are the very ones the session's transport follows
// (where the no-proxy list exempts the host, libcurl connects directly). The
// handle owns the connection; `fd` is its socket.
struct ProxyTunnel {
  CurlHandle handle{nullptr, curl_easy_cleanup};
  int fd = -1;
};
Result<ProxyTunnel> openProxyTunnel(const std::string& host, int port, const std::string& address,
                                    const std::string& proxy, DialClock::time_point deadline);

}  // namespace kiv::net

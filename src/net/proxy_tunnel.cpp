#include "net/proxy_tunnel.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "net/curl_option_setter.hpp"
#include "net/host_port.hpp"
#include "net/proxy_environment.hpp"
#include "net/transport_error_kind.hpp"

namespace kiv::net {

Result<ProxyTunnel> openProxyTunnel(const std::string& host, int port, const std::string& address,
                                    const std::string& proxy, DialClock::time_point deadline) {
  ProxyTunnel tunnel;
  tunnel.handle.reset(curl_easy_init());
  CURL* h = tunnel.handle.get();
  if (h == nullptr) return fail(fmt::format("dial tcp {}: out of memory", address));
  char errorText[CURL_ERROR_SIZE] = {};
  std::string url = fmt::format("http://{}/", joinHostPort(host, port));
  std::string noProxy = noProxyList();
  OptionSetter set(h);
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, noProxy.c_str());
  set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  set(CURLOPT_CONNECT_ONLY, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, remainingMillis(deadline)));
  if (auto allSet = set.status(); !allSet)
    return fail(fmt::format("dial tcp {}: {}", address, allSet.error().message()));
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return fail(
        fmt::format("dial tcp {}: {}", address, errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)),
        transportErrorKind(rc));
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
    return fail(fmt::format("dial tcp {}: no connection", address));
  }
  tunnel.fd = fd;
  return tunnel;
}

}  // namespace kiv::net

#include "net/proxy_environment.hpp"

#include <cstdlib>

namespace kiv::net {

// Go's rule and the operator's expectation: loopback is reached directly
// even when a proxy is configured.
std::string noProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list = value;
      break;
    }
  }
  if (list == "*") return list;
  return list.empty() ? "localhost,127.0.0.0/8,::1" : list + ",localhost,127.0.0.0/8,::1";
}

std::string httpsProxyFromEnvironment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace kiv::net

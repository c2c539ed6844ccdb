#pragma once

#include <string>

namespace kiv::net {

// The no-proxy list every transport uses: the environment's plus loopback.
std::string noProxyList();
// The proxy libcurl takes from the environment for an https URL (https_proxy,
// HTTPS_PROXY, then all_proxy, ALL_PROXY); empty when none is set.
std::string httpsProxyFromEnvironment();

}  // namespace kiv::net

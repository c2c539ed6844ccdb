#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::net {

struct HostPort {
  std::string host;  // lower-cased by GetHostPortForSSL
  int port = -1;
};

// The host and the port text of an authority ("host", "host:port"), the one
// place that splits them: the host ends at the first ":" and the port at the
// second. `hasPort` tells "host:" (an empty port) from "host".
struct SplitAuthority {
  std::string host;
  std::string port;
  bool hasPort = false;
};
Result<SplitAuthority> splitHostPort(std::string_view authority);

// "host:port": how an address is named in messages and in URLs.
std::string joinHostPort(std::string_view host, int port);

// True for an IPv4 or IPv6 address literal (no server name is sent for those).
bool isIpAddress(const std::string& host);

}  // namespace kiv::net

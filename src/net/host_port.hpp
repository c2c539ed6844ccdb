#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::net {

struct HostPort {
  std::string host;  // lower-cased by GetHostPortForSSL; an IPv6 address without its brackets
  int port = -1;
};

// The host and the port text of an authority ("host", "host:port",
// "[2001:db8::1]", "[2001:db8::1]:8443"), the one place that splits them. A
// bracketed IPv6 literal is taken as RFC 3986 writes it: the host is the
// address inside the brackets, the port what follows "]:". Otherwise the
// host ends at the first ":" and the port at the second. `hasPort` tells
// "host:" (an empty port) from "host".
struct SplitAuthority {
  std::string host;
  std::string port;
  bool hasPort = false;
};
Result<SplitAuthority> splitHostPort(std::string_view authority);

// A host given on its own, as Drovik names its broker: an IPv6 address may
// come bare ("::1") or bracketed as in a URL ("[::1]"); the brackets go.
std::string bareHost(std::string_view host);

// "host:port", with an IPv6 address in brackets: how an address is named in
// messages and in URLs.
std::string joinHostPort(std::string_view host, int port);

// True for an IPv4 or IPv6 address literal (no server name is sent for those).
bool isIpAddress(const std::string& host);

}  // namespace kiv::net

/*
 * Splits an authority into host and port text and joins them again, with brackets keeping an IPv6
 * address's colons apart from the port's. Port text is not checked to be a number.
 */
#include "net/host_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "util/goquote.hpp"

namespace kiv::net {

Result<SplitAuthority> splitHostPort(std::string_view authority) {
  SplitAuthority split;
  std::string_view rest;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return fail(fmt::format("address {}: missing ']' in IPv6 literal", goQuote(authority)));
    }
    // For "[::1]:8443", close is 4: the host is the 3 characters from index 1, "::1", and the rest
    // is ":8443".
    split.host = std::string(authority.substr(1, close - 1));
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return fail(fmt::format("address {}: unexpected text after the IPv6 literal", goQuote(authority)));
    }
  } else {
    auto colon = authority.find(':');
    split.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (rest.empty()) return split;
  split.hasPort = true;
  rest.remove_prefix(1);
  split.port = std::string(rest.substr(0, rest.find(':')));
  return split;
}

std::string bareHost(std::string_view host) {
  // The size test comes first because front() and back() are undefined on an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string joinHostPort(std::string_view host, int port) {
  // A colon marks an IPv6 address, so pass it without brackets: "[::1]" would gain a second pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isIpAddress(const std::string& host) {
  // Sized for the larger IPv6 form, so it holds either result.
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace kiv::net

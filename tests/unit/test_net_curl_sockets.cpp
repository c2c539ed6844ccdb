/*
 * Checks isEndpoint, which compares a socket address with an address text and a port number. The
 * v4 and v6 helpers build the socket side, and a table pairs it with texts that should or
 * shouldn't match.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "net/curl/sockets.hpp"

// The transport finds an exchange's connection among the handle's sockets by
// both of its ends, each an address and a port as libcurl names them.
namespace kiv::net::curl {
namespace {

sockaddr_storage v4(const char* ip, int port) {
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in*>(&storage);
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<std::uint16_t>(port));
  // EXPECT is used because ASSERT returns without a value, which a function returning an address
  // can't do.
  EXPECT_EQ(::inet_pton(AF_INET, ip, &address->sin_addr), 1);
  return storage;
}

sockaddr_storage v6(const char* ip, int port) {
  // Zeroing leaves the scope id at 0, so the "fe80::1%lo" row matches only if the interface suffix
  // is left out of the comparison.
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
  address->sin6_family = AF_INET6;
  address->sin6_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::inet_pton(AF_INET6, ip, &address->sin6_addr), 1);
  return storage;
}

TEST(ConnectionEnds, MatchAddressAndPortTogether) {
  struct Case {
    const char* name;
    sockaddr_storage end;
    const char* ip;
    int port;
    bool matches;
  };
  // The address families must agree, so an IPv4-mapped text doesn't match its IPv4 end, nor the
  // reverse. The last row pairs port 0 with 65536, which would become 0 if cut to 16 bits and
  // match wrongly.
  const Case cases[] = {
      {"same IPv4 end", v4("127.0.0.1", 40000), "127.0.0.1", 40000, true},
      {"same port, other address", v4("127.0.0.2", 40000), "127.0.0.1", 40000, false},
      {"same address, other port", v4("127.0.0.1", 40001), "127.0.0.1", 40000, false},
      {"same IPv6 end", v6("::1", 443), "::1", 443, true},
      {"IPv6, other address", v6("fe80::2", 443), "fe80::1", 443, false},
      {"IPv6 with its interface", v6("fe80::1", 443), "fe80::1%lo", 443, true},
      {"IPv4 end, IPv4-mapped text", v4("127.0.0.1", 443), "::ffff:127.0.0.1", 443, false},
      {"IPv6 end, IPv4 text", v6("::ffff:127.0.0.1", 443), "127.0.0.1", 443, false},
      {"no address", v4("127.0.0.1", 443), nullptr, 443, false},
      {"not an address", v4("127.0.0.1", 443), "localhost", 443, false},
      {"port out of range", v4("127.0.0.1", 0), "127.0.0.1", 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isEndpoint(c.end, c.ip, c.port), c.matches);
  }
}

}  // namespace
}  // namespace kiv::net::curl

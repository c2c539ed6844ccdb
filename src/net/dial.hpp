#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

// The connection under a certificate fetch: a TCP connection of our own, or
// one that goes through the environment's proxy as the session's would.
namespace kiv::net {

using DialClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, never negative.
int remainingMillis(DialClock::time_point deadline);

// Waits for `events` on `fd`; false when the deadline passed first.
bool waitFor(int fd, short events, DialClock::time_point deadline);

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A socket of our own, or a tunnel that libcurl opened through a proxy and
// keeps owning; `fd` is the one to talk over either way.
struct Connection {
  Fd socket;
  CurlHandle tunnel{nullptr, curl_easy_cleanup};
  int fd = -1;
};

// A TCP connection to the first address of `host` that answers before the
// deadline. `address` names the peer in errors ("dial tcp <address>: ...").
Result<Fd> dialTcp(const std::string& host, int port, const std::string& address,
                   DialClock::time_point deadline);

// The way the session's transport goes to an https URL when `likeTheSession`:
// through the proxy of the environment, with the same no-proxy list, as a
// CONNECT tunnel (net/proxy_tunnel.hpp); directly otherwise or where it
// would go so.
Result<Connection> dial(const std::string& host, int port, const std::string& address,
                        DialClock::time_point deadline, bool likeTheSession);

}  // namespace kiv::net

/*
 * Opens a TCP connection to a host, directly or through the environment's proxy, and hands back a
 * descriptor together with whatever owns it. One absolute deadline is shared by all connection
 * attempts, so time spent on one address is lost to the next. Sockets opened here stay
 * non-blocking, so a caller waits with waitFor before it reads or writes.
 */
#include "net/dial.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "net/proxy_environment.hpp"
#include "net/proxy_tunnel.hpp"
#include "net/transport_error_kind.hpp"
#include "util/errno_error.hpp"

namespace kiv::net {
namespace {

Result<Fd> connectOne(const addrinfo& info, DialClock::time_point deadline) {
  Fd socket(::socket(info.ai_family, info.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, info.ai_protocol));
  if (!socket) return fail(errnoError("socket"));
  if (::connect(socket.get(), info.ai_addr, info.ai_addrlen) == 0) return socket;
  if (errno != EINPROGRESS) return fail(errnoError("connect"));
  if (!waitFor(socket.get(), POLLOUT, deadline)) return fail("i/o timeout", ErrorKind::Temporary);
  // Writability only says that the connect has ended, not how; SO_ERROR holds the outcome, 0 for
  // success.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return fail(errnoError("connect", error));
  return socket;
}

}  // namespace

int remainingMillis(DialClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DialClock::now()).count();
  // A negative timeout would make poll wait without end, so a passed deadline becomes 0, which
  // polls once and returns.
  return static_cast<int>(std::max<long long>(0, left));
}

bool waitFor(int fd, short events, DialClock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    // The time left is worked out anew on each turn, so signals that interrupt the wait cannot
    // stretch it.
    int ready = ::poll(&entry, 1, remainingMillis(deadline));
    // Also true for POLLERR or POLLHUP, which poll reports unasked: the caller's next call finds
    // the error.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the real error
  }
}

Result<Fd> dialTcp(const std::string& host, int port, const std::string& address,
                   DialClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0)
    return fail(fmt::format("dial tcp: lookup {}: {}", host, ::gai_strerror(rc)), lookupErrorKind(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  Error last("no address");
  for (addrinfo* info = found; info != nullptr; info = info->ai_next) {
    auto socket = connectOne(*info, deadline);
    if (socket) return std::move(*socket);
    last = socket.error();
    // Checked after an attempt, so the first address is tried even when the lookup used up the
    // time.
    if (DialClock::now() >= deadline) break;
  }
  return fail(Error(fmt::format("dial tcp {}: {}", address, last.message()), last));
}

Result<Connection> dial(const std::string& host, int port, const std::string& address,
                        DialClock::time_point deadline, bool likeTheSession) {
  Connection connection;
  std::string proxy = likeTheSession ? httpsProxyFromEnvironment() : "";
  if (proxy.empty()) {
    auto socket = dialTcp(host, port, address, deadline);
    if (!socket) return fail(socket.error());
    // Read before the move, which takes the descriptor out of the result.
    connection.fd = socket->get();
    connection.socket = std::move(*socket);
    return connection;
  }
  auto tunnel = openProxyTunnel(host, port, address, proxy, deadline);
  if (!tunnel) return fail(tunnel.error());
  connection.fd = tunnel->fd;
  connection.tunnel = std::move(tunnel->handle);
  return connection;
}

}  // namespace kiv::net

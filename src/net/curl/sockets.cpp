#include "net/curl/sockets.hpp"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/curl/transfer.hpp"

namespace kiv::net::curl {
namespace {

// The address of a socket's own end or of its peer's.
std::optional<sockaddr_storage> endOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, generic, &length) : ::getsockname(fd, generic, &length)) != 0) {
    return std::nullopt;
  }
  return address;
}

}  // namespace

bool isEndpoint(const sockaddr_storage& address, const char* ip, int port) {
  if (ip == nullptr || port <= 0 || port > 65535) return false;
  const auto wantedPort = htons(static_cast<std::uint16_t>(port));
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    in_addr parsed{};
    return v4->sin_port == wantedPort && ::inet_pton(AF_INET, ip, &parsed) == 1 &&
           parsed.s_addr == v4->sin_addr.s_addr;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    // A link-local address may carry its interface ("fe80::1%eth0"); the
    // socket keeps that as its scope, apart from the address.
    std::string_view text(ip);
    const std::string bare(text.substr(0, text.find('%')));
    in6_addr parsed{};
    return v6->sin6_port == wantedPort && ::inet_pton(AF_INET6, bare.c_str(), &parsed) == 1 &&
           std::memcmp(&parsed, &v6->sin6_addr, sizeof parsed) == 0;
  }
  return false;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<std::vector<int>*>(user)->push_back(fd);
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  std::erase(*static_cast<std::vector<int>*>(user), fd);
  return ::close(fd);
}

// Its socket is the one with both these ends: a port alone may be in use
// by connections from or to other addresses at once.
int onPrerequest(void* user, char* primaryIp, char* localIp, int primaryPort, int localPort) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->socket = CURL_SOCKET_BAD;
  for (int fd : *transfer->sockets) {
    std::optional<sockaddr_storage> local = endOf(fd, false);
    std::optional<sockaddr_storage> peer = endOf(fd, true);
    if (local && peer && isEndpoint(*local, localIp, localPort) &&
        isEndpoint(*peer, primaryIp, primaryPort)) {
      transfer->socket = fd;
    }
  }
  return CURL_PREREQFUNC_OK;
}

std::optional<std::uint64_t> socketBytesReceived(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

}  // namespace kiv::net::curl

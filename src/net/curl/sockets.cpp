#include "net/curl/sockets.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "net/curl/transfer.hpp"

namespace kiv::net::curl {
namespace {

// The port of a socket's own end or of its peer's; 0 when it has none.
int portOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, generic, &length) : ::getsockname(fd, generic, &length)) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

}  // namespace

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

// Its socket is the one with these two ports.
int onPrerequest(void* user, char*, char*, int primaryPort, int localPort) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->socket = CURL_SOCKET_BAD;
  for (int fd : *transfer->sockets) {
    if (portOf(fd, false) == localPort && portOf(fd, true) == primaryPort) transfer->socket = fd;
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

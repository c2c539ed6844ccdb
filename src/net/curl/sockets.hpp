#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace kiv::net::curl {

// Every socket the handle opens is noted in the std::vector<int> at `user`,
// so that an exchange can find its connection's among them (libcurl names it
// only once the exchange is over).
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address);
int onCloseSocket(void* user, curl_socket_t fd);
// The connection is made or taken from the cache: notes its socket in the
// Transfer at `user`, found by its whole address pair.
int onPrerequest(void* user, char* primaryIp, char* localIp, int primaryPort, int localPort);

// Whether a socket's end is at this address, as libcurl writes it ("127.0.0.1",
// "::1", "fe80::1%eth0"), and port.
bool isEndpoint(const sockaddr_storage& address, const char* ip, int port);

// Bytes the kernel has received on the exchange's connection, TLS records,
// HTTP/2 frames and partial lines included; nothing where it cannot tell.
std::optional<std::uint64_t> socketBytesReceived(curl_socket_t socket);

}  // namespace kiv::net::curl

/*
 * Tunnels TCP for tests: one thread accepts clients and gives each its own relay thread, which
 * reads the CONNECT head, dials the port on loopback and copies bytes until a side closes or the
 * proxy stops. The accept and relay loops poll for 50 ms at a time so that they notice stop_. The
 * mutex guards the list of targets, which a test may read while relays append to it.
 */
#include "testutil/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testutil/ports.hpp"

namespace kiv::testing {

ConnectProxy::ConnectProxy() {
  listener_ = listenTcp("127.0.0.1", 0, port_);
  if (listener_ < 0) throw std::runtime_error("the test proxy cannot listen");
  thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  // The accepting thread goes first: it alone appends to relays_, so after this join the vector no
  // longer changes.
  thread_.join();
  for (std::thread& relay : relays_) relay.join();
  ::close(listener_);
}

std::vector<std::string> ConnectProxy::tunnels() {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

void ConnectProxy::serve() {
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) relays_.emplace_back([this, client] { tunnel(client); });
  }
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  char buffer[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  std::string line = head.substr(0, head.find("\r\n"));
  int server = -1;
  if (end != std::string::npos && line.starts_with("CONNECT ")) {
    // "CONNECT example.test:8443 HTTP/1.1" gives "example.test:8443", and only 8443 is dialled.
    std::string target = line.substr(8, line.find(' ', 8) - 8);
    {
      std::lock_guard lock(mutex_);
      tunnels_.push_back(target);
    }
    server = connectToLoopback(std::stoi(target.substr(target.rfind(':') + 1)));
  }
  const std::string answer =
      server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  bool open = sendAll(client, answer.data(), answer.size());
  // Bytes behind the blank line already belong to the tunnel and must reach the server first.
  if (open && server >= 0 && head.size() > end + 4) {
    open = sendAll(server, head.data() + end + 4, head.size() - end - 4);
  }
  while (open && server >= 0 && !stop_) {
    pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(entries, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      // A hang-up also sets revents; recv then returns 0 or an error, which ends both directions.
      if (entries[i].revents == 0) continue;
      ssize_t n = ::recv(entries[i].fd, buffer, sizeof buffer, 0);
      open = n > 0 && sendAll(entries[1 - i].fd, buffer, static_cast<size_t>(n));
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace kiv::testing

#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::testing {

// A forward proxy on an ephemeral port of 127.0.0.1 that only tunnels: it
// answers "CONNECT host:port" by connecting to 127.0.0.1 at that port, so a
// test may name the server with any host name, and relays bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The "host:port" of every CONNECT received, in order.
  std::vector<std::string> tunnels();

 private:
  void serve();
  void tunnel(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> tunnels_;
  std::vector<std::thread> relays_;
};

}  // namespace kiv::testing

#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "testutil/certs.hpp"

namespace kiv::testing {

// An HTTPS peer on an ephemeral port of 127.0.0.1 that presents `cert`,
// reads one request per connection and writes `reply`: its first `atOnce`
// bytes in one record, then every further byte in a TLS record of its own,
// `recordsPerSecond` of them a second, so that the wire carries many times
// the bytes it delivers.
class TlsTrickleServer {
 public:
  TlsTrickleServer(TestCert cert, std::string reply, std::size_t atOnce, std::size_t recordsPerSecond);
  ~TlsTrickleServer();
  TlsTrickleServer(const TlsTrickleServer&) = delete;
  TlsTrickleServer& operator=(const TlsTrickleServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/paced"; }

 private:
  void serve();

  TestCert cert_;
  std::string reply_;
  std::size_t atOnce_;
  std::chrono::microseconds gap_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace kiv::testing

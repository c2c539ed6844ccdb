#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/certs.hpp"

namespace kiv::testing {

// A TLS server on an ephemeral port of 127.0.0.1 that presents `chain` (leaf
// first), records the server name the client asked for and, as `Mode` says,
// completes the handshake or not.
class TlsServer {
 public:
  enum class Mode {
    // Completes the handshake and closes.
    Answer,
    // Accepts connections and never says a word, like a hung server.
    Mute,
    // Sends its whole TLS 1.3 flight with the end of the connection and is
    // gone before the client answers: the client's handshake completes, its
    // next write after that draws a reset, and the one after raises SIGPIPE.
    HangUpAfterItsFlight,
  };

  explicit TlsServer(std::vector<TestCert> chain, Mode mode = Mode::Answer);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // One entry per client hello; empty when the client sent no server name.
  std::vector<std::string> serverNames();
  // Handshakes that the client completed (a client that refuses the
  // certificate aborts its handshake).
  int handshakes();

 private:
  void serve();

  Mode mode_;

  std::vector<TestCert> chain_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> serverNames_;
  int handshakes_ = 0;
};

}  // namespace kiv::testing

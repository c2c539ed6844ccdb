#pragma once

#include <memory>
#include <string>

#include "testutil/certs.hpp"
#include "testutil/fault_tools.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::testing {

// An HTTP/2 front end over TLS (nghttpx, Debian package nghttp2-proxy) on an
// ephemeral port of 127.0.0.1, passing every request to an HTTPS backend on
// loopback over HTTP/1.1, as Drovik servers behind common front ends are
// reached. Its certificate is generated at test time.
class Http2Front {
 public:
  // The nghttpx program, or "" when it is not installed.
  static std::string program();

  // Starts the front for the backend at 127.0.0.1:`backendPort`; throws when
  // it does not come up.
  explicit Http2Front(int backendPort);
  ~Http2Front();
  Http2Front(const Http2Front&) = delete;
  Http2Front& operator=(const Http2Front&) = delete;

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The front's own error log, for failure messages.
  std::string errorLog() const;

 private:
  bool start(int backendPort);

  TempDir dir_;
  TestCert cert_;
  std::unique_ptr<Child> process_;  // killed and reaped with the object
  int port_ = 0;
};

}  // namespace kiv::testing

#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "util/x509.hpp"

typedef void CURL;

namespace kiv::net {

struct CurlTransportOptions {
  // A PEM bundle that stands for the system's trusted roots (tests point it
  // at their own CA or at a missing file); the system's bundle when unset.
  std::optional<std::string> caFile;
};

// The sending end of every chain: one libcurl handle, kept for the client's
// life so that its requests share one connection (one TLS handshake).
// Proxies come from the environment (loopback is never proxied); HTTP/2 is
// used when the server offers it; gzip is asked for and decoded; connecting
// (TCP and TLS) may take 30 s, the exchange itself has no time limit.
// Redirects are not followed here but by HttpClient, through the whole chain.
class CurlTransport : public RoundTripper {
 public:
  // With `trustCert`, the trusted roots are the system's plus that
  // certificate (that certificate alone when the system's cannot be read),
  // which is a trust anchor even when it is not self-signed.
  static Result<std::shared_ptr<CurlTransport>> create(X509Ptr trustCert, CurlTransportOptions options = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> roundTrip(const Request& request) override;

 private:
  CurlTransport(CURL* handle, X509Ptr trustCert, CurlTransportOptions options);

  CURL* handle_;
  X509Ptr trustCert_;
  CurlTransportOptions options_;
  std::mutex mutex_;  // a libcurl handle serves one transfer at a time
};

}  // namespace kiv::net

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/exchange_policy.hpp"
#include "net/http.hpp"
#include "util/x509.hpp"

using CURL = void;

namespace kiv::net {

struct CurlTransportOptions {
  // A PEM bundle that stands for the system's trusted roots (tests point it
  // at their own CA or at a missing file); the system's bundle when unset.
  std::optional<std::string> caFile;
  // "host:port:address" entries that fix where a host name is connected,
  // instead of what libcurl would resolve it to by itself.
  std::vector<std::string> resolve;
  // No real reply comes near this; a peer that sends more is not read on.
  std::uint64_t maxReplyBytes = std::uint64_t{32} << 20;
  // Connect, handshake, no-progress and low-speed limits.
  ExchangePolicy exchange;
  // The server must show the key of the trusted certificate itself, not only
  // a chain to it or to a system root: the certificate that was checked
  // before a credential is sent is then the one the credential reaches.
  bool requireTrustedKey = false;
};

// The sending end of every chain: one libcurl handle, kept for the client's
// life so that its requests share one connection (one TLS handshake).
// Proxies come from the environment (loopback is never proxied); HTTP/2 is
// used when the server offers it; gzip is asked for and decoded; the TCP
// connection and the TLS handshake each have a limit; an exchange that
// stalls, trickles, outlasts its overall limit or whose reply outgrows any
// real one is given up (ExchangePolicy, CurlTransportOptions).
// Redirects are not followed here but by HttpClient, through the whole chain.
// Its parts are in net/curl/: the request's options (request_setup), the
// reply's reader, what the pacer (net/exchange_pacer.hpp) is shown, the
// connection's socket, the trusted roots and pin, the streamed file body,
// and the outcome of an exchange.
//
// A transport is used by one thread at a time: its handle, and the state of
// the exchange in progress, are not shared.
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
  // The sockets of the handle's connections, open or kept.
  std::vector<int> sockets_;
};

}  // namespace kiv::net

#pragma once

#include <chrono>
#include <string>

#include "model/records.hpp"
#include "net/certificate_description.hpp"
#include "net/exchange_policy.hpp"
#include "net/host_port.hpp"
#include "util/error.hpp"
#include "util/x509.hpp"

namespace kiv::net {

inline const Error NotFoundCertificate{"Certificate Not Found"};

// Host and port of an https URL; 443 when the URL names no port. A bracketed
// IPv6 literal gives the address without its brackets.
Result<HostPort> GetHostPortForSSL(const std::string& urlStr);

// The server's own certificate, fetched without verifying it, so that
// self-signed, expired and mismatched certificates can be shown to the operator.
Result<X509Ptr> GetCertificate(const std::string& host, int port);

// How long a certificate fetch may wait. A server that accepts the connection
// and never answers must not hang the caller.
// The whole fetch is the connection and the handshake, each with its limit
// from the exchange policy, so a peer that trickles is bounded by them.
struct DialLimits {
  std::chrono::milliseconds connect = ExchangePolicy{}.connectLimit;
  std::chrono::milliseconds handshake = ExchangePolicy{}.handshakeLimit;
  // Reach the server as the HTTP transport would: through the environment's
  // proxy (a CONNECT tunnel) unless the no-proxy list exempts it.
  bool likeTheSession = false;
};
Result<X509Ptr> getCertificateWithin(const std::string& host, int port, const DialLimits& limits);

// GetCertificate plus the certificate's description, within the default
// limits; describeCertificateWithin takes its own (and a route like the session's).
Result<model::CertificateInfo> buildCertificateInfo(const std::string& host, int port);
Result<model::CertificateInfo> describeCertificateWithin(const std::string& host, int port,
                                                         const DialLimits& limits);

// The Drovik endpoint's certificate, fetched over the route the session takes.
Result<model::CertificateInfo> RequestCertificate(const std::string& url);

// The AMQP broker's certificate, fetched from the record's host and port.
Result<model::CertificateInfo> RequestAMQPCertificate(const model::Amqp& amqp);

}  // namespace kiv::net

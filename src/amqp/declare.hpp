#pragma once

#include <chrono>
#include <string>

#include "model/records.hpp"
#include "net/exchange_policy.hpp"
#include "util/error.hpp"
#include "util/x509.hpp"

namespace kiv::amqp {

// "amqps://user:password@host/" with TLS, "amqp://user:password@host/" without.
// The credentials are inserted as they are: the text is for people, and the
// connection itself never parses it (see DeclareAMQP).
std::string BuildAMQPUrl(const model::Amqp& a, bool ssl);

// Connects to the broker (TLS when `cert`, the accepted broker certificate, is
// given), declares the durable queue `a.Queue` and binds it to the existing
// exchange `a.Exchange` with `a.RoutingKey`. The connection is closed on every
// path. User name and password go to the PLAIN login as they are, so any
// character works in them.
Status DeclareAMQP(const model::Amqp& a, const X509Ptr& cert);

// Where DeclareAMQP connects and how long it waits for the broker.
struct BrokerEndpoint {
  std::string host;
  int port = 5672;
  // TCP and TLS handshake together, as the HTTP transport's backstop.
  std::chrono::milliseconds connectTimeout =
      net::ExchangePolicy{}.connectLimit + net::ExchangePolicy{}.handshakeLimit;
  // The login and each declaration must be answered in full within one
  // low-speed window: their replies are a few hundred bytes, so a broker that
  // trickles them is given up as an HTTP peer would be.
  std::chrono::milliseconds rpcTimeout = net::ExchangePolicy{}.lowSpeedWindow;
};

// The broker of `a` on the scheme's default port: 5671 with TLS, 5672 without.
BrokerEndpoint brokerEndpoint(const model::Amqp& a, bool ssl);

// DeclareAMQP against an explicit endpoint.
Status declareAMQPAt(const model::Amqp& a, const X509Ptr& cert, const BrokerEndpoint& endpoint);

}  // namespace kiv::amqp

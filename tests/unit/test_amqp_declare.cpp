#include <gtest/gtest.h>

#include <string>

#include "amqp/declare.hpp"
#include "testutil/certs.hpp"
#include "testutil/log_capture.hpp"
#include "testutil/tls_server.hpp"

// The broker connection without a broker: addresses, time limits and which
// certificates the TLS connection accepts. The real broker is in tests/broker.
namespace kiv::amqp {
namespace {

namespace t = kiv::testing;
using namespace std::chrono_literals;

model::Amqp record(const std::string& host) {
  model::Amqp a;
  a.Host = host;
  a.Port = "15671";
  a.VHost = "drovik";
  a.Exchange = "drovik.exchange";
  a.RoutingKey = "kivkey";
  a.Queue = "kiv";
  a.Username = "kiv-user";
  a.Password = "Secret-Pa55";
  return a;
}

TEST(BuildAMQPUrl, InsertsTheCredentialsAsTheyAre) {
  model::Amqp a = record("broker.example.com");
  EXPECT_EQ(BuildAMQPUrl(a, true), "amqps://kiv-user:Secret-Pa55@broker.example.com/");
  EXPECT_EQ(BuildAMQPUrl(a, false), "amqp://kiv-user:Secret-Pa55@broker.example.com/");
  a.Password = "p/a?s@s:w%rd";
  EXPECT_EQ(BuildAMQPUrl(a, false), "amqp://kiv-user:p/a?s@s:w%rd@broker.example.com/");
}

TEST(BrokerEndpoint, UsesTheSchemesDefaultPortNotDroviksPort) {
  model::Amqp a = record("broker.example.com");
  EXPECT_EQ(brokerEndpoint(a, true).port, 5671);
  EXPECT_EQ(brokerEndpoint(a, false).port, 5672);
  EXPECT_EQ(brokerEndpoint(a, true).host, "broker.example.com");
}

// A broker that accepts the connection and never answers ends the attempt
// within the limit, with the usual message and the cause in the log.
TEST(DeclareAMQP, GivesUpOnABrokerThatNeverAnswers) {
  t::TlsServer silent({}, t::TlsServer::Mode::Mute);
  t::TestCert cert = t::makeSelfSigned();
  for (const X509Ptr& accepted : {X509Ptr(), cert.cert}) {
    SCOPED_TRACE(accepted ? "TLS" : "plain");
    t::LogCapture log;
    BrokerEndpoint endpoint{
        .host = "127.0.0.1", .port = silent.port(), .connectTimeout = 1s, .rpcTimeout = 1s};
    auto result = declareAMQPAt(record("127.0.0.1"), accepted, endpoint);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("Can't connect to AMQP with the following:\n"));
    auto dial = log.withMessage("DeclareAMQP.Dial");
    ASSERT_EQ(dial.size(), 1u);
    EXPECT_NE(dial[0]["error"].get<std::string>().find("timed out"), std::string::npos) << dial[0];
  }
}

// The accepted certificate is trusted on its own, but only for the names it
// holds and while it is valid. The server here speaks TLS but not AMQP, so
// even a trusted server fails afterwards: what tells is whether the client
// completed the handshake.
TEST(DeclareAMQP, TrustsTheAcceptedCertificateForItsHostOnly) {
  t::TestCert ca = t::makeCa("Untrusted Company CA");
  t::TestCert leaf = t::makeLeaf(ca);
  t::TestCert wrongName = t::makeSelfSigned(t::forHostOnly("broker.example"));
  t::TestCert expired = t::makeSelfSigned(t::expired());
  struct Case {
    const char* name;
    t::TestCert served;
    X509Ptr accepted;
    std::string host;
    std::string refusal;  // empty: the certificate is accepted
  } cases[] = {
      {"leaf of an unknown CA, leaf accepted, by name", leaf, leaf.cert, "localhost", ""},
      {"leaf of an unknown CA, leaf accepted, by address", leaf, leaf.cert, "127.0.0.1", ""},
      {"another certificate accepted", leaf, t::makeSelfSigned().cert, "localhost",
       "unable to get local issuer"},
      {"name not in the certificate", wrongName, wrongName.cert, "localhost", "hostname mismatch"},
      {"address not in the certificate", wrongName, wrongName.cert, "127.0.0.1", "IP address mismatch"},
      {"expired", expired, expired.cert, "localhost", "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::TlsServer server({c.served});
    t::LogCapture log;
    BrokerEndpoint endpoint{.host = c.host, .port = server.port(), .connectTimeout = 10s, .rpcTimeout = 10s};
    ASSERT_FALSE(declareAMQPAt(record(c.host), c.accepted, endpoint));
    auto dial = log.withMessage("DeclareAMQP.Dial");
    ASSERT_EQ(dial.size(), 1u);
    std::string error = dial[0]["error"].get<std::string>();
    if (c.refusal.empty()) {
      EXPECT_EQ(server.handshakes(), 1) << error;
    } else {
      EXPECT_EQ(server.handshakes(), 0);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace kiv::amqp

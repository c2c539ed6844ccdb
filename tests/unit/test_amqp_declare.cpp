#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "amqp/declare.hpp"
#include "net/certificate.hpp"
#include "testutil/certs.hpp"
#include "testutil/log_capture.hpp"
#include "testutil/sandbox.hpp"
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
  // An IPv6 address, bare or bracketed as in a URL, is dialled as the address.
  EXPECT_EQ(brokerEndpoint(record("[::1]"), true).host, "::1");
  EXPECT_EQ(brokerEndpoint(record("::1"), true).host, "::1");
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
      {"another certificate accepted", leaf, t::makeSelfSigned().cert, "localhost", "does not show the key"},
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

// The broker's certificate was fetched from the port Drovik named; the
// login goes to 5671. Whatever answers there must show the accepted
// certificate's key: another server is refused within the handshake, before
// the login, even when a root of the system (here a test CA given as the
// default trust file) vouches for it. A certificate re-issued for the same
// key is the same broker.
TEST(DeclareAMQP, RequiresTheAcceptedKeyOnTheConnectionThatLogsIn) {
  t::TempDir dir;
  t::TestCert systemCa = t::makeCa("A Root The System Trusts");
  t::writeFile(dir.path() / "roots.pem", systemCa.certPem);
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string savedValue = saved != nullptr ? saved : "";
  ::setenv("SSL_CERT_FILE", (dir.path() / "roots.pem").c_str(), 1);

  t::TestCert accepted = t::makeLeaf(systemCa);
  t::CertOptions sameKey;
  sameKey.keyPem = accepted.keyPem;
  struct Case {
    const char* name;
    t::TestCert served;
    bool loginReached;
  } cases[] = {
      {"the accepted certificate", accepted, true},
      {"re-issued for the same key", t::makeLeaf(systemCa, sameKey), true},
      {"another key, vouched for by a system root", t::makeLeaf(systemCa), false},
      {"another key, self-signed", t::makeSelfSigned(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::TlsServer server({c.served});
    BrokerEndpoint endpoint{
        .host = "localhost", .port = server.port(), .connectTimeout = 10s, .rpcTimeout = 10s};
    auto declared = declareAMQPAt(record("localhost"), accepted.cert, endpoint);
    ASSERT_FALSE(declared) << "the test server speaks no AMQP";
    if (c.loginReached) {
      EXPECT_EQ(server.handshakes(), 1) << declared.error().message();
      continue;
    }
    EXPECT_EQ(server.handshakes(), 0);
    EXPECT_EQ(declared.error().kind(), ErrorKind::Trust);
    EXPECT_EQ(declared.error().message(), "The AMQP broker at localhost:" + std::to_string(server.port()) +
                                              " does not show the key of the certificate accepted for it (" +
                                              net::certificateFingerprint(accepted.cert.get()) +
                                              "): refused before the login");
  }
  if (saved != nullptr) {
    ::setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace kiv::amqp

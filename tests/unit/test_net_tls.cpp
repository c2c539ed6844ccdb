#include <gtest/gtest.h>

#include <string>

#include "net/curl_transport.hpp"
#include "net/http.hpp"
#include "sim/drovik_sim.hpp"
#include "testutil/certs.hpp"
#include "testutil/sandbox.hpp"

// Which servers the transport trusts: the system's roots plus the one
// certificate the operator accepted, with the host name checked.
namespace kiv::net {
namespace {

namespace t = kiv::testing;

struct TrustCase {
  const char* name;
  t::TestCert serverCert;
  X509Ptr trusted;
  std::string host = "127.0.0.1";
  bool systemRootsMissing = false;
  bool connects = true;
};

TEST(TrustedCertificate, DecidesWhichServersAreReached) {
  t::TestCert ca = t::makeCa("Untrusted Company CA");
  t::TestCert leaf = t::makeLeaf(ca);
  t::TestCert selfSigned = t::makeSelfSigned();
  t::TestCert wrongName = t::makeSelfSigned(t::forHostOnly("drovik.example"));
  t::TestCert expired = t::makeSelfSigned(t::expired());

  const TrustCase cases[] = {
      {"self-signed, trusted", selfSigned, selfSigned.cert},
      {"self-signed, by host name", selfSigned, selfSigned.cert, "localhost"},
      {"leaf of an unknown CA, the leaf trusted", leaf, leaf.cert},
      {"leaf of a CA, the CA trusted", leaf, ca.cert},
      {"trusted, system roots unreadable", selfSigned, selfSigned.cert, "127.0.0.1", true},
      {"nothing trusted", selfSigned, nullptr, "127.0.0.1", false, false},
      {"another certificate trusted", selfSigned, t::makeSelfSigned().cert, "127.0.0.1", false, false},
      {"leaf of an unknown CA, nothing trusted", leaf, nullptr, "127.0.0.1", false, false},
      {"trusted, but for another host name", wrongName, wrongName.cert, "127.0.0.1", false, false},
      {"trusted, but expired", expired, expired.cert, "127.0.0.1", false, false},
  };
  t::TempDir dir;
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DrovikSim sim({.cert = c.serverCert});
    CurlTransportOptions options;
    if (c.systemRootsMissing) options.caFile = (dir.path() / "missing.pem").string();
    auto transport = CurlTransport::create(c.trusted, options);
    ASSERT_TRUE(transport);
    HttpClient client(*transport);
    Request request;
    request.url = sim.url(c.host) + "/sim/echo";
    auto response = client.send(request);
    EXPECT_EQ(response.has_value(), c.connects) << (response ? "" : response.error().message());
    EXPECT_EQ(sim.requests().size(), c.connects ? 1u : 0u);
  }
}

TEST(TrustedCertificate, PlainHttpNeedsNoCertificate) {
  sim::DrovikSim sim({.tls = false});
  auto transport = CurlTransport::create(nullptr);
  ASSERT_TRUE(transport);
  HttpClient client(*transport);
  Request request;
  request.url = sim.url() + "/sim/echo";
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->protocol, "HTTP/1.1");
}

}  // namespace
}  // namespace kiv::net

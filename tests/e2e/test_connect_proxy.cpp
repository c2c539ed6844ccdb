#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/connect_fixture.hpp"
#include "testutil/connect_proxy.hpp"

// Behind a mandatory proxy, `connect` reaches Drovik through it from the
// first step on: the certificate the operator approves comes over the same
// route as the session that then trusts it.
namespace kiv::testing {
namespace {

class ConnectThroughProxy : public ConnectTest {};

TEST_F(ConnectThroughProxy, CertificateAndSessionBothGoThroughTheProxy) {
  // The host name means loopback to the proxy alone: neither the loopback
  // exemption nor the host table covers it, so nothing can get there directly.
  sim::DrovikSim named(sim::DrovikSimOptions{.cert = makeSelfSigned(forHostOnly("drovik.example"))});
  ConnectProxy proxy;
  auto args = connectArgs({"--mqtt"});
  const std::string hostPort = "drovik.example:" + std::to_string(named.port());
  args[1] = "--url=https://" + hostPort;
  auto env = sandbox_.env();
  env["https_proxy"] = proxy.url();
  env["HTTPS_PROXY"] = "";
  env["no_proxy"] = "";
  env["NO_PROXY"] = "";
  auto result = runProgram(KIV_SANDBOX_BIN, args, env, "yes\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Successfully connected"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Do you accept this Certificate?"), std::string::npos) << result.out;
  auto tunnels = proxy.tunnels();
  // One tunnel for the certificate, then the session's connection(s).
  ASSERT_GE(tunnels.size(), 2u);
  for (const auto& target : tunnels) EXPECT_EQ(target, hostPort);
  EXPECT_FALSE(named.requests().empty());
}

}  // namespace
}  // namespace kiv::testing

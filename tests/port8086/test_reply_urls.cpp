#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/mgmt_sim.hpp"
#include "testutil/connect_fixture.hpp"

// URLs that Drovik hands back, and its redirects, cannot lead the session off
// https: not to a plain-text port, not to the local management service. The
// target hears nothing (no token, no replayed body) and `connect` ends with a
// clear error and the configuration unchanged.
namespace kiv::testing {
namespace {

const std::string kAnnounce = "/cloudapi/extensions/ui/[^/]+/plugin";

struct Steer {
  const char* name;
  sim::Fault (*fault)(const std::string& target);
  std::vector<sim::Fault> (*extra)();
  const char* expected;
};

sim::Fault hrefTo(const std::string& target) {
  sim::Fault fault;
  fault.method = "GET";
  fault.pathPattern = "/api/admin/users/query";
  fault.contentType = "application/vnd.ostrel.admin.query+xml;version=39.0";
  fault.body =
      "<QueryResultRecords><UserRecord name=\"kiv-svc_1\" roleNames=\"System Administrator\" href=\"" +
      target + "/api/admin/user/1\"/></QueryResultRecords>";
  return fault;
}

// The account exists already, so the tool goes on to update it at its href.
std::vector<sim::Fault> creationRefused() {
  sim::Fault fault;
  fault.method = "POST";
  fault.pathPattern = "/api/admin/org/.*/users";
  fault.status = 400;
  fault.body = "<Error message=\"exists\"/>";
  return {fault};
}

sim::Fault uploadLinkTo(const std::string& target) {
  sim::Fault fault;
  fault.method = "POST";
  fault.pathPattern = kAnnounce;
  fault.dropHeaders = {"Link"};
  fault.addHeaders = {{"Link", "<" + target + "/transfer/x>;rel=\"upload:default\""}};
  return fault;
}

// The token request carries a body; a 307 would have it sent again.
sim::Fault redirect307To(const std::string& target) {
  sim::Fault fault;
  fault.method = "POST";
  fault.pathPattern = "/cloudapi/1.0.0/tokens";
  fault.status = 307;
  fault.redirectTo = target + "/cloudapi/1.0.0/tokens";
  return fault;
}

std::vector<sim::Fault> none() { return {}; }

class ReplyUrls : public ConnectTest {};

TEST_F(ReplyUrls, NeverLeaveHttps) {
  sim::MgmtSim localService;
  ASSERT_TRUE(localService.startAtServiceAddress()) << "port 8086 is taken";
  sim::DrovikSim plain(sim::DrovikSimOptions{.tls = false});
  const Steer steers[] = {
      {"user href", hrefTo, creationRefused, "from Drovik's reply: it does not use https"},
      {"upload Link", uploadLinkTo, none, "from Drovik's reply: it does not use https"},
      {"307 redirect", redirect307To, none, "refusing a redirect from https to"},
  };
  const std::pair<const char*, std::string> targets[] = {
      {"another port", plain.url()},
      {"the local management service", "http://127.0.0.1:8086"},
  };
  for (const Steer& steer : steers) {
    for (const auto& [where, target] : targets) {
      SCOPED_TRACE(std::string(steer.name) + " to " + where);
      sim_.clearFaults();
      sim_.addFault(steer.fault(target));
      for (sim::Fault& fault : steer.extra()) sim_.addFault(fault);
      const std::string before = runtimeFile();
      auto result = connect({"--mqtt"}, "yes\n");
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out.find("Successfully connected"), std::string::npos) << result.out;
      EXPECT_NE(result.out.find(steer.expected), std::string::npos) << result.out;
      EXPECT_NE(result.out.find(target), std::string::npos) << "the error names the URL: " << result.out;
      EXPECT_EQ(runtimeFile(), before);
    }
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(localService.requests().empty());
}

}  // namespace
}  // namespace kiv::testing

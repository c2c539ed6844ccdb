#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/reply_budgets.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/reply_bombs.hpp"
#include "testutil/text_checks.hpp"

// A Drovik that answers one of connect's requests with a reply shaped to cost
// the parser far more than its size, sent compressed (the simulator
// compresses text for a client that accepts gzip): the run ends with an error
// naming the URL and the budget, and grows no more than a fixed bound over
// the same run answered with a small refusal.
namespace kiv::testing {
namespace {

using kiv::testing::contains;

struct Site {
  const char* name;
  std::string method, path;
  ReplyBudget budget;
  const char* xmlRoot = nullptr;   // the document is XML with this root
  bool amqp = false;               // reached by an AMQP run, not an MQTT one
  bool afterFirstConnect = false;  // the service account exists, so it is looked up
  bool shown = true;               // connect shows the failure (it goes on without some)
  std::string query = "";          // of the URL the refusal names
  std::vector<std::pair<std::string, std::string>> headers = {};  // what the reply needs besides its body
};

class BudgetedReply : public ConnectTest {
 protected:
  MeasuredRun run(const Site& site, const std::string& body, int status) {
    sim_.clearFaults();
    sim::Fault fault;
    fault.method = site.method;
    fault.pathPattern = site.path;
    fault.status = status;
    fault.body = body;
    fault.contentType = "text/plain";
    fault.addHeaders = site.headers;
    sim_.addFault(fault);
    std::vector<std::string> args = connectArgs(
        site.amqp ? std::vector<std::string>{"--amqp-user=kiv", "--amqp-pass=" + std::string(kBrokerPass),
                                             "--amqp-exchange=kiv.exchange"}
                  : std::vector<std::string>{"--mqtt"});
    return runMeasured(KIV_SANDBOX_BIN, args, sandbox_.env(), "yes\n");
  }
};

TEST_F(BudgetedReply, EveryParsedDrovikReplyKeepsItsBudget) {
  using namespace net::budget;
  const Site sites[] = {
      {"login reply", "POST", "/cloudapi/1.0.0/sessions/provider", kLoginReply},
      {"role query", "GET", "/api/admin/roles/query", kQueryPage, "QueryResultRecords", false, false, false},
      {"user query", "GET", "/api/admin/users/query", kQueryPage, "QueryResultRecords", false, true, true,
       "?filter=%28name%3D%3D%2Akiv-svc_1%2A%29&filterEncoded=true"},
      {"plugin list", "GET", "/cloudapi/extensions/ui", kExtensionList, nullptr, false, false, false},
      {"created plugin", "POST", "/cloudapi/extensions/ui", kDefault},
      {"extension list", "GET", "/cloudapi/extensions/api", kExtensionList, nullptr, false, false, true,
       "?pageSize=100"},
      {"created extension",
       "POST",
       "/cloudapi/extensions/api",
       kDefault,
       nullptr,
       false,
       false,
       true,
       "",
       {{"Link", "<https://127.0.0.1/api/admin/extension/service/1>;rel=\"alternate\""}}},
      {"extension token", "POST", "/cloudapi/1.0.0/tokens", kDefault},
      {"AMQP settings", "GET", "/api/admin/extension/settings/amqp", kAmqpSettings, "AmqpSettings", true},
      {"extension service query", "GET", "/api/admin/extension/service/query", kQueryPage,
       "QueryResultRecords", true},
  };
  for (const Site& site : sites) {
    SCOPED_TRACE(site.name);
    if (site.afterFirstConnect) {
      sim_.clearFaults();
      ASSERT_TRUE(contains(connect({"--mqtt"}, "yes\n").out, "Successfully connected"));
    }
    // The replies of the exchanges that create something say so with 201.
    const int ok = site.method == "POST" && site.name != std::string("login reply") ? 201 : 200;
    const std::string url = sim_.url() + site.path + site.query;
    const MeasuredRun baseline = run(site, "", 500);
    ASSERT_GT(baseline.peakKiB, 0) << baseline.result.err;
    for (const Bomb& bomb :
         site.xmlRoot ? xmlBombs(url, site.budget, site.xmlRoot) : jsonBombs(url, site.budget)) {
      SCOPED_TRACE(bomb.name);
      const MeasuredRun measured = run(site, bomb.body, ok);
      const std::string& out = measured.result.out;
      if (site.shown) {
        EXPECT_FALSE(contains(out, "Successfully connected")) << out;
        EXPECT_TRUE(contains(out, bomb.refusal)) << "expected \"" << bomb.refusal << "\" in:\n" << out;
      }
      EXPECT_LT(measured.peakKiB - baseline.peakKiB, kPeerGrowthBoundKiB)
          << "the run grew from " << baseline.peakKiB << " KiB to " << measured.peakKiB << " KiB";
    }
  }
}

}  // namespace
}  // namespace kiv::testing

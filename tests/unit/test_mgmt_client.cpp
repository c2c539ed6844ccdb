/*
 * Runs the cluster and upgrade clients over real HTTP against a simulated management service. Each
 * test loads the simulator with clusters or scripted replies, calls a client function, and then
 * compares the result, the requests the simulator recorded and sometimes the captured log. The
 * upgrade tests hand the poller a wait function that records or advances a fake clock instead of
 * sleeping, so minutes of polling take no real time. Scripts and recorded requests live in the
 * simulator, so tests that loop over cases reset them for each case.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "mgmt/cluster_client.hpp"
#include "mgmt/upgrade_client.hpp"
#include "model/version.hpp"
#include "sim/mgmt_sim.hpp"
#include "testutil/log_capture.hpp"

namespace kiv::mgmt {
namespace {

using sim::MgmtReply;
using sim::MgmtSim;
using namespace std::chrono_literals;

const std::string kApi(kClustersApi);

// The clients against the simulator on a port of its own.
class MgmtClient : public ::testing::Test {
 protected:
  // The simulator must be started before host_ is read, since it listens on a port of its own.
  // listUrl_ is kept because the expected error messages quote the full URL.
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    sim_.setClusters({{"1", "c-17", "delta", "org1", ""}, {"2", "c-18", "echo", "org2", "10.1.1.1"}});
    host_ = sim_.host();
    listUrl_ = "http://" + host_ + kApi;
  }

  testing::LogCapture log_;  // the traced client needs a process log
  MgmtSim sim_;
  std::string host_, listUrl_;
};

TEST_F(MgmtClient, ListsClustersInReplyOrder) {
  // The result holds either the clusters or an error, so it is asserted before it is dereferenced.
  auto clusters = GetClusterList(host_, kApi);
  ASSERT_TRUE(clusters) << clusters.error().message();
  ASSERT_EQ(clusters->size(), 2u);
  EXPECT_EQ((*clusters)[0].RefID, "c-17");
  EXPECT_EQ((*clusters)[1].ExternalAddress, "10.1.1.1");
  auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/kiv-local/k8s-clusters");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Every exchange is traced.
  EXPECT_EQ(log_.withMessage("Sending HTTP request: ", true).size(), 1u);
  // Exactly one request and one response are traced per call, so a hidden retry would show up here
  // as well as in the request count.
  EXPECT_EQ(log_.withMessage("Received HTTP response: ", true).size(), 1u);
}

TEST_F(MgmtClient, PatchSendsTheAddressAndReturnsTheChangedCluster) {
  auto changed = PatchCluster(host_, kApi, "c-17", "192.0.2.7");
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->RefID, "c-17");
  EXPECT_EQ(changed->ExternalAddress, "192.0.2.7");
  auto patches = sim_.requests("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].target, "/api/kiv-local/k8s-clusters/c-17");
  EXPECT_EQ(patches[0].header("Content-Type"), "application/json");
  EXPECT_EQ(patches[0].body, R"({"external_address":"192.0.2.7"})");
  // Looks at the simulator's own state too, so a client that merely echoed the address back would
  // not pass.
  EXPECT_EQ(sim_.clusters()[0].externalAddress, "192.0.2.7");
}

// A reference is one path segment whatever it holds: it cannot climb to
// another collection or reach another endpoint of the service.
TEST_F(MgmtClient, ReferenceStaysOneSegment) {
  // One of these already looks escaped: "p%2Fq" has to travel as "p%252Fq", or the service would
  // decode it to "p/q" and miss the cluster.
  const std::string hostile[] = {"a/b", "..", "../system-upgrade", "x?force=true", "p%2Fq", "c-17#frag"};
  std::vector<sim::MgmtCluster> clusters;
  for (const auto& ref : hostile) clusters.push_back({"", ref, "n", "o", ""});
  sim_.setClusters(clusters);
  for (size_t i = 0; i < std::size(hostile); ++i) {
    // Every reference gets its own address, so the loop below can tell when a change landed on the
    // wrong cluster.
    auto changed = PatchCluster(host_, kApi, hostile[i], "addr-" + std::to_string(i));
    ASSERT_TRUE(changed) << hostile[i] << ": " << changed.error().message();
    // Getting the same reference back shows that the service decoded the segment to exactly the
    // original text.
    EXPECT_EQ(changed->RefID, hostile[i]);
  }
  auto after = sim_.clusters();
  for (size_t i = 0; i < std::size(hostile); ++i)
    EXPECT_EQ(after[i].externalAddress, "addr-" + std::to_string(i));
  EXPECT_TRUE(sim_.requests("POST").empty());
  for (const auto& patch : sim_.requests("PATCH")) {
    EXPECT_TRUE(patch.target.starts_with("/api/kiv-local/k8s-clusters/")) << patch.target;
    // sizeof counts the terminating NUL, so it is 28 for this 27-character path: the index just
    // after the slash that follows it. The search therefore covers the reference alone and must
    // find no further slash.
    EXPECT_EQ(patch.target.find('/', sizeof("/api/kiv-local/k8s-clusters")), std::string::npos)
        << patch.target;
    EXPECT_EQ(patch.target.find('?'), std::string::npos) << patch.target;
  }
}

// Even 201 and 204, which are successes in HTTP, are refused; the clients accept nothing but 200.
TEST_F(MgmtClient, OnlyStatus200Succeeds) {
  for (int status : {201, 204, 404, 500}) {
    // The body decodes both as a list and as a single cluster, so a failure can come only from the
    // status. It is empty for 204 because HTTP allows that status no body.
    const std::string body = status == 204 ? "" : R"({"items": [], "extra_info_ref_id": "c-17"})";
    sim_.overrideStatus(MgmtSim::Route::List, status, body);
    sim_.overrideStatus(MgmtSim::Route::Patch, status, body);
    auto list = GetClusterList(host_, kApi);
    ASSERT_FALSE(list) << status;
    EXPECT_EQ(list.error().message(), "can't get cluster list from Lumtra Service by " + listUrl_ +
                                          ", StatusCode : " + std::to_string(status));
    auto patch = PatchCluster(host_, kApi, "c-17", "x");
    ASSERT_FALSE(patch) << status;
    // The failed change names the cluster's own URL, whereas the list error above names the
    // collection.
    EXPECT_EQ(patch.error().message(), "can't set cluster list from Lumtra Service by " + listUrl_ +
                                           "/c-17, StatusCode : " + std::to_string(status));
  }
}

// The status is 200 here, so the error has to come from decoding the body.
TEST_F(MgmtClient, UndecodableReplyIsAnError) {
  sim_.setListBody("<html>oops</html>");
  auto list = GetClusterList(host_, kApi);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("invalid JSON reply: ")) << list.error().message();
}

TEST_F(MgmtClient, UnreachableServiceGivesTheConnectionError) {
  // host_ still names the port that was just closed, so the connection itself fails and there is
  // no status to report.
  sim_.stop();
  auto list = GetClusterList(host_, kApi);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("Get \"" + listUrl_ + "\": ")) << list.error().message();
  std::ostringstream out;
  // The wait function does nothing, so this call cannot sleep whatever the poller decides.
  auto upgraded = TriggerJavaServiceUpgrade("3.2", "token", host_, out, {1ms, [](auto) {}});
  ASSERT_FALSE(upgraded);
  EXPECT_TRUE(
      upgraded.error().message().starts_with("Post \"http://" + host_ + "/api/kiv-local/system-upgrade"))
      << upgraded.error().message();
  // Nothing may reach the output when the upgrade fails; the report is for success alone.
  EXPECT_EQ(out.str(), "");
}

// Adds an upgrade call whose waits are noted in waits_ instead of slept, and whose report goes to
// out_.
class MgmtUpgrade : public MgmtClient {
 protected:
  Status upgrade() {
    // The polling settings take the interval first and then the function that performs a wait;
    // limit and clock keep their defaults here.
    return TriggerJavaServiceUpgrade(
        "3.2", "access-token-123", host_, out_,
        {3000ms, [this](std::chrono::milliseconds wait) { waits_.push_back(wait); }});
  }

  std::ostringstream out_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(MgmtUpgrade, PollsUntilSuccessForcingOnlyTheFirstCall) {
  // An empty status counts as unfinished just like "running", so the poller must go on to the
  // third reply.
  sim_.scriptUpgrade({{200, MgmtSim::upgradeBody("running")},
                      {200, MgmtSim::upgradeBody("")},
                      {200, MgmtSim::upgradeBody("success", {{"backup", true}, {"migrate", false}})}});
  ASSERT_TRUE(upgrade());
  auto posts = sim_.requests("POST");
  ASSERT_EQ(posts.size(), 3u);
  // Only the first request forces the upgrade. The later ones repeat the same POST with
  // force=false, so polling does not start it again.
  const char* targets[] = {"/api/kiv-local/system-upgrade?force=true",
                           "/api/kiv-local/system-upgrade?force=false",
                           "/api/kiv-local/system-upgrade?force=false"};
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].target, targets[i]);
    EXPECT_EQ(posts[i].body, R"({"from":"3.2"})");
    EXPECT_EQ(posts[i].header("Authorization"), "Bearer access-token-123");
    EXPECT_EQ(posts[i].header("Content-Type"), "application/json");
  }
  // Three calls need two waits: there is none before the first call and none after the final
  // reply.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{3000ms, 3000ms}));
  EXPECT_EQ(out_.str(),
            "Upgraded the management service successfully.\n"
            "  [Upgrade Task]\n"
            "     backup : true\n"
            "     migrate : false\n");
  // The token must go out in the header, as checked above, but the trace may show it only as
  // asterisks.
  EXPECT_EQ(log_.text().find("access-token-123"), std::string::npos);
  EXPECT_NE(log_.text().find("Authorization: ******"), std::string::npos);
}

TEST_F(MgmtUpgrade, SuccessWithoutStepsPrintsTheBareReport) {
  // With no "steps" key the heading is still printed, followed by no lines, and the first reply
  // already ends the poll.
  sim_.scriptUpgrade({{200, R"({"upgrade_status": "success"})"}});
  ASSERT_TRUE(upgrade());
  EXPECT_EQ(out_.str(), "Upgraded the management service successfully.\n  [Upgrade Task]\n");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(MgmtUpgrade, FailuresEndThePollAtOnce) {
  struct Case {
    std::vector<MgmtReply> replies;
    // The number of POSTs expected, the failing one included: a "running" reply followed by a 500
    // makes 2.
    size_t calls;
    std::string error;
  };
  // A 201 fails even though its body says success, because the status is judged first. The last
  // case leaves the error empty, which means that any message will do.
  const Case cases[] = {
      {{{200, MgmtSim::upgradeBody("failed", {{"backup", true}}, "disk full")}},
       1,
       "upgrade from 3.2 to 4 failed : disk full"},
      {{{200, MgmtSim::upgradeBody("running")}, {500, R"({"error": "boom"})"}},
       2,
       "get 500 response from management service"},
      {{{201, MgmtSim::upgradeBody("success")}}, 1, "get 201 response from management service"},
      {{{200, "not json"}}, 1, ""},
  };
  for (const auto& c : cases) {
    // All cases share one simulator and one stream, so script, recorded requests and output are
    // renewed before each call.
    sim_.scriptUpgrade(c.replies);
    sim_.clearRequests();
    out_.str("");
    auto result = upgrade();
    ASSERT_FALSE(result) << c.error;
    if (!c.error.empty()) EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(sim_.requests("POST").size(), c.calls) << c.error;
    EXPECT_EQ(out_.str(), "") << c.error;
  }
}

// A service that says "running" for ever is given up at the bound, on a
// clock that only the waits move, without a wait past it; one that finishes
// at the last poll before the bound succeeds.
TEST_F(MgmtUpgrade, PollingEndsAtTheOverallLimit) {
  struct Case {
    std::chrono::milliseconds limit;
    std::vector<MgmtReply> replies;
    std::size_t calls;
    std::string error;
  };
  // The interval is 3 s. With a 10 s limit the polls fall at 0, 3, 6 and 9 s, and the next would
  // come at 12 s, so there are 4 calls. With 180 s there are 180 / 3 + 1 = 61, the last one
  // exactly at the limit. With 12 s the fifth poll, at 12 s, still counts and succeeds.
  const Case cases[] = {
      {10s,
       {{200, MgmtSim::upgradeBody("running")}},
       4,
       "the upgrade from 3.2 to " + std::string(model::kRunningVersion) +
           " did not finish within 10 seconds: check the management service, then run \"kiv upgrade\" again"},
      {3min,
       {{200, MgmtSim::upgradeBody("running")}},
       61,
       "the upgrade from 3.2 to " + std::string(model::kRunningVersion) +
           " did not finish within 3 minutes: check the management service, then run \"kiv upgrade\" "
           "again"},
      {12s,
       {{200, MgmtSim::upgradeBody("running")},
        {200, MgmtSim::upgradeBody("running")},
        {200, MgmtSim::upgradeBody("running")},
        {200, MgmtSim::upgradeBody("running")},
        {200, MgmtSim::upgradeBody("success")}},
       5,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.count());
    sim_.scriptUpgrade(c.replies);
    sim_.clearRequests();
    // Time starts at the clock's epoch and moves only when the poller waits, so the requests
    // themselves cost nothing.
    auto clock = std::chrono::steady_clock::time_point{};
    std::chrono::milliseconds waited{0};
    UpgradePolling polling{3000ms, [&](std::chrono::milliseconds wait) {
                             clock += wait;
                             waited += wait;
                           }};
    // The limit and the clock are replaced together: a limit measured on the real clock would
    // never be reached by simulated waits.
    polling.limit = c.limit;
    polling.clock = [&clock] { return clock; };
    auto result = TriggerJavaServiceUpgrade("3.2", "token", host_, out_, polling);
    EXPECT_EQ(sim_.requests("POST").size(), c.calls);
    // The total is checked besides the call count, so a last wait that overshoots the limit is
    // caught.
    EXPECT_LE(waited, c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // Running out of time is reported as Temporary, in line with a message that tells the user to
    // run the command again.
    EXPECT_EQ(result.error().kind(), ErrorKind::Temporary);
  }
}

}  // namespace
}  // namespace kiv::mgmt

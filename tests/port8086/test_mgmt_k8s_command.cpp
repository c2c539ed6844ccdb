/*
 * Drives the k8s-cluster command against a simulated management service on port 8086 and checks
 * the printed text, the requests that arrived and the log. A change runs as a chain: fetch the
 * list, find the reference in it, send a PATCH, fetch the list again and print it. The tests break
 * that chain at different links, by leaving out flags, giving unknown references, overriding
 * statuses or stopping the service. Failures exit with 0 here, so the assertions rest on the text
 * and on the recorded requests rather than on the status.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "net/reply_budgets.hpp"
#include "sim/mgmt_sim.hpp"
#include "testutil/reply_bombs.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::testing {
namespace {

using sim::MgmtSim;

// Each run of dashes is the heading plus a blank on either side: "Ref ID" has 6 characters and
// gets 8 dashes. Rows handed to tableOf must be padded to the same widths.
const std::string kBorder = "+--------+--------------+----------+------------------+\n";
const std::string kTitle = "| Ref ID | Cluster Name | Org Name | External Address |\n";

// Without rows the border under the headings and the closing border follow each other directly,
// which is how an empty list is printed.
std::string tableOf(const std::vector<std::string>& rows) {
  std::string text = kBorder + kTitle + kBorder;
  for (const auto& row : rows) text += row + "\n";
  return text + kBorder;
}

class K8sCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A first run answered "yes" leaves a system file with a master key behind,
    // so that the runs under test ask nothing.
    auto first = sandbox_.run({"args", "list"}, "yes\n");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // Emptied so that log() shows only what the runs under test write, not the entries of the
    // first run.
    writeFile(sandbox_.logFile(), "");
    // The commands ask localhost:8086 without being told to, so the simulator has to own that very
    // port. Two of these tests cannot run side by side on one host.
    ASSERT_TRUE(sim_.startAtServiceAddress()) << "port 8086 is taken";
    // The first value of an entry does not appear in the table; the other four are its columns
    // from left to right. Two entries share the reference "dup" to test ambiguous lookups.
    sim_.setClusters({{"1", "c-17", "delta", "org1", ""},
                      {"2", "dup", "first", "org1", "10.0.0.1"},
                      {"3", "dup", "second", "org2", "10.0.0.2"}});
  }

  RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> full{"k8s-cluster"};
    full.insert(full.end(), args.begin(), args.end());
    return sandbox_.run(full);
  }
  std::string log() const { return readFile(sandbox_.logFile()); }

  Sandbox sandbox_;
  MgmtSim sim_;
};

TEST_F(K8sCommand, ListPrintsTheTable) {
  auto result = run({"list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, tableOf({"| c-17   | delta        | org1     |                  |",
                                 "| dup    | first        | org1     | 10.0.0.1         |",
                                 "| dup    | second       | org2     | 10.0.0.2         |"}));
  EXPECT_EQ(result.err, "");
  sim_.setClusters({});
  EXPECT_EQ(run({"list"}).out, tableOf({}));
}

// Whoever answers on the service's port, a cluster list shaped to cost the
// parser far more than its size (sent compressed) ends the run with an error
// naming the URL and the budget, and within a fixed growth over a run that
// was refused with a small reply.
TEST_F(K8sCommand, ListKeepsItsBudget) {
  // The command name is spelled out because runMeasured is called directly and not through run(),
  // which would add it.
  const std::vector<std::string> args = {"k8s-cluster", "list"};
  sim_.overrideStatus(MgmtSim::Route::List, 500);
  const MeasuredRun baseline = runMeasured(KIV_SANDBOX_BIN, args, sandbox_.env(), "");
  // A peak of 0 would count the program's own memory as growth and make the comparison below
  // meaningless.
  ASSERT_GT(baseline.peakKiB, 0) << baseline.result.err;
  const std::string url = "http://localhost:8086" + std::string(MgmtSim::kClustersPath);
  for (Bomb& bomb : jsonBombs(url, net::budget::kClusterList)) {
    SCOPED_TRACE(bomb.name);
    // A bomb that is a bare array is wrapped into the object the client expects, so "[...]"
    // becomes {"items":[...]} and the costly part sits where the clusters are read. Other bombs
    // are sent as they are.
    if (bomb.body.starts_with("[")) bomb.body = R"({"items":)" + bomb.body + "}";
    sim_.overrideStatus(MgmtSim::Route::List, 200, bomb.body);
    const MeasuredRun measured = runMeasured(KIV_SANDBOX_BIN, args, sandbox_.env(), "");
    EXPECT_TRUE(measured.result.out.find(bomb.refusal) != std::string::npos)
        << "expected \"" << bomb.refusal << "\" in:\n"
        << measured.result.out;
    // Only the difference to the refused run counts, which leaves out what the program needs
    // merely to start and make a request.
    EXPECT_LT(measured.peakKiB - baseline.peakKiB, kPeerGrowthBoundKiB)
        << "the run grew from " << baseline.peakKiB << " KiB to " << measured.peakKiB << " KiB";
  }
}

TEST_F(K8sCommand, MissingFlagsAreRefusedWithoutAnyRequest) {
  // The third case does pass the reference flag, but with an empty value, and is refused just like
  // a missing one.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"set-address", "--cluster-ref-id", "c-17"},
           {"set-address", "--external-address", "10.9.9.9"},
           {"set-address", "--cluster-ref-id", "", "--external-address", "10.9.9.9"},
           {"del-address"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_EQ(result.out, "invalid argument\n") << args[0];
  }
  // Not even the list is fetched: the flags are checked before the service is contacted.
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(K8sCommand, SetAndDeleteChangeTheClusterAndShowTheRefreshedList) {
  auto set = run({"set-address", "--cluster-ref-id", "c-17", "--external-address", "192.0.2.10"});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "Address is set successfully!\n" +
                         tableOf({"| c-17   | delta        | org1     | 192.0.2.10       |",
                                  "| dup    | first        | org1     | 10.0.0.1         |",
                                  "| dup    | second       | org2     | 10.0.0.2         |"}));
  auto del = run({"del-address", "--cluster-ref-id", "c-17"});
  EXPECT_EQ(del.status, 0);
  EXPECT_TRUE(del.out.starts_with("Address is deleted successfully!\n" + kBorder)) << del.out;
  // Deleting leaves the cluster in place and only empties its address; the PATCH recorded below
  // carries an empty string.
  EXPECT_EQ(sim_.clusters()[0].externalAddress, "");

  std::vector<std::string> seen;
  for (const auto& request : sim_.requests())
    seen.push_back(request.method + " " + request.target + " " + request.body);
  // Two runs make three requests each. A GET has no body, so its entry ends in the blank that
  // joins the parts. The extra parentheses keep the macro from splitting the list at its commas.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /api/kiv-local/k8s-clusters ",
                      R"(PATCH /api/kiv-local/k8s-clusters/c-17 {"external_address":"192.0.2.10"})",
                      "GET /api/kiv-local/k8s-clusters ",
                      "GET /api/kiv-local/k8s-clusters ",
                      R"(PATCH /api/kiv-local/k8s-clusters/c-17 {"external_address":""})",
                      "GET /api/kiv-local/k8s-clusters ",
                  }));
}

TEST_F(K8sCommand, OnlyTheFirstOfTwoMatchingClustersIsChanged) {
  auto result = run({"set-address", "--cluster-ref-id", "dup", "--external-address", "192.0.2.99"});
  EXPECT_TRUE(result.out.starts_with("Address is set successfully!\n")) << result.out;
  // Both entries match "dup", yet a single PATCH goes out, and the address at index 2 stays as
  // SetUp gave it.
  EXPECT_EQ(sim_.requests("PATCH").size(), 1u);
  auto clusters = sim_.clusters();
  EXPECT_EQ(clusters[1].externalAddress, "192.0.2.99");
  EXPECT_EQ(clusters[2].externalAddress, "10.0.0.2");
}

TEST_F(K8sCommand, ReferencesMatchWithCase) {
  // The first two references differ from real ones by case alone. The last is a prefix of "c-17",
  // so comparing only the beginning would be caught too.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"set-address", "--cluster-ref-id", "C-17", "--external-address", "192.0.2.1"},
           {"del-address", "--cluster-ref-id", "DUP"},
           {"del-address", "--cluster-ref-id", "c-1"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Please input valid cluster-id!\n") << args[2];
  }
  EXPECT_TRUE(sim_.requests("PATCH").empty());
}

TEST_F(K8sCommand, OtherSuccessStatusesAreFailures) {
  // Both codes count as success in HTTP, but the client reports them as failures and names the
  // code.
  for (int status : {201, 204}) {
    sim_.overrideStatus(MgmtSim::Route::Patch, status);
    auto set = run({"set-address", "--cluster-ref-id", "c-17", "--external-address", "192.0.2.1"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out,
              "can't set cluster list from Lumtra Service by "
              "http://localhost:8086/api/kiv-local/k8s-clusters/c-17, StatusCode : " +
                  std::to_string(status) + "\n");
  }
  EXPECT_NE(log().find("Failed to set cluster list from Lumtra Service."), std::string::npos);
  // The PATCH override is still active, but del-address now fails at its first step, fetching the
  // list. That is why both commands print the same message.
  sim_.overrideStatus(MgmtSim::Route::List, 204);
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"list"}, {"del-address", "--cluster-ref-id", "c-17"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(
        result.out,
        "can't get cluster list from Lumtra Service by http://localhost:8086/api/kiv-local/k8s-clusters, "
        "StatusCode : 204\n");
  }
  EXPECT_NE(log().find("Failed to get cluster list from Lumtra Service."), std::string::npos);
}

TEST_F(K8sCommand, UnreachableServiceIsPrintedAndTheRunStillSaves) {
  sim_.stop();
  auto result = run({"list"});
  EXPECT_EQ(result.status, 0);
  // Only the start is compared, since what follows is the transport's own wording of the failure.
  EXPECT_TRUE(result.out.starts_with("Get \"http://localhost:8086/api/kiv-local/k8s-clusters\": "))
      << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(log().find("Failed to get cluster list from Lumtra Service."), std::string::npos);
  EXPECT_NE(log().find("postSaving"), std::string::npos);
}

// libcurl answers "localhost" with ::1 as well and tries it when 127.0.0.1
// refuses; any local account may listen there. The client keeps to the
// address of the host table.
TEST_F(K8sCommand, NeverReachesAListenerOnIpv6Loopback) {
  sim_.stop();
  httplib::Server impostor;
  // Atomic because the handler counts on a server thread while the test reads the value on its
  // own.
  std::atomic<int> reached = 0;
  impostor.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    // A valid empty list: had the client come here, it would have printed an empty table instead
    // of the error expected below.
    res.set_content(R"({"items":[]})", "application/json");
  });
  // The skip returns from the test, so it has to come before the thread starts; destroying a
  // joinable thread would end the whole program.
  if (!impostor.bind_to_port("::1", MgmtSim::kServicePort)) GTEST_SKIP() << "no IPv6 loopback here";
  // listen_after_bind blocks until stop() is called, hence the thread. The loop below waits for
  // the server to run, as a client that came too early would be refused and the test would pass
  // without proving anything.
  std::thread serving([&] { impostor.listen_after_bind(); });
  while (!impostor.is_running()) std::this_thread::yield();
  auto result = run({"list"});
  // Stopping comes first, because join would otherwise wait forever for the listening thread.
  impostor.stop();
  serving.join();
  EXPECT_EQ(reached, 0);
  EXPECT_TRUE(result.out.starts_with("Get \"http://localhost:8086/api/kiv-local/k8s-clusters\": "))
      << result.out;
}

// Whatever the service answers, its text reaches the terminal only escaped:
// a cluster list that is no JSON (printed in the error) and names in a table.
TEST_F(K8sCommand, ServiceTextReachesTheTerminalOnlyEscaped) {
  const std::string hostile = "\x1b]2;t\x07\x1b[2J\x1b[31mred\r\xc2\x9b \x1b[31mWARNING\x1b[0m";
  auto noRawControl = [](const RunResult& result) {
    for (const std::string& text : {result.out, result.err}) {
      for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would all count as below 0x20
        // without this cast.
        auto byte = static_cast<unsigned char>(c);
        // The byte 0x9b is refused wherever it stands, even inside a longer UTF-8 character: "ě"
        // is C4 9B and would fail. Newline and tab are allowed.
        EXPECT_FALSE((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f || byte == 0x9b) << text;
      }
    }
  };
  sim_.setClusters({{"1", hostile, hostile, hostile, hostile}});
  noRawControl(run({"list"}));
  sim_.setListBody("not json " + hostile);
  noRawControl(run({"list"}));
  sim_.overrideStatus(MgmtSim::Route::Patch, 500, hostile);
  noRawControl(run({"set-address", "--cluster-ref-id", "c-17", "--external-address", "192.0.2.1"}));
}

}  // namespace
}  // namespace kiv::testing

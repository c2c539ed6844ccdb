/*
 * Runs the management commands of a connected sandbox as a script or an operator would and
 * compares exit status, standard output, standard error and log. The fixture first connects to the
 * simulated Drovik, then rewrites the stored version so that an upgrade has work to do. The
 * table-driven test runs every case twice, plain and then with KIV_STRICT_EXIT, and uses the plain
 * run as the reference for the strict one. The other tests cover the upgrade's progress lines and
 * the JSON form of the cluster list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "sim/mgmt_sim.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/stdio_runs.hpp"
#include "testutil/text_checks.hpp"

// The management service's failures as a script sees them: the bytes an
// operator knows and status 0, or under KIV_STRICT_EXIT the status of the
// failure's kind and one line naming it; the cluster list as JSON; and the
// upgrade's progress on a terminal.
namespace kiv::testing {
namespace {

using sim::MgmtSim;

using kiv::testing::contains;

// libcurl says how long a refused connection took; that alone may differ.
std::string withoutTimings(const std::string& text) {
  // For example, "after 3 ms" and "after 12 ms" both become "after N ms", so two runs can be
  // compared as text.
  return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
}

const std::string kAdmin = std::string(sim::DrovikSim::kAdminUser) + "@" + sim::DrovikSim::kAdminOrg;

// The members are public because the case table's functions reach them through a
// ManagementScripted reference, which the class derived by TEST_F could not do with protected
// ones.
class ManagementScripted : public ConnectTest {
 public:
  void SetUp() override {
    ASSERT_TRUE(mgmt_.startAtServiceAddress()) << "port 8086 is taken";
    mgmt_.setClusters({{"1", "c-17", "delta", "org1", ""}});
    auto connected = connect({"--mqtt"}, "yes\n");
    ASSERT_TRUE(contains(connected.out, "Successfully connected")) << connected.out << connected.err;
    // The service account logs in to the provider's organisation in any case.
    sim_.withState([](sim::DrovikState& state) { state.users["kiv-svc_1@system"] = state.users.at("kiv-svc_1@System"); });
    // An appliance updated from version 3: the next run records it as the previous one.
    std::string system = readFile(sandbox_.systemFile());
    // Done after connecting, when the file exists with its version line. The 3 written here turns
    // up again in the expected "upgrade from 3 to 4 failed".
    writeFile(sandbox_.systemFile(),
              std::regex_replace(system, std::regex("kiv\\.system\\.version=4\n"), "kiv.system.version=3\n"));
  }
  // The two modes differ in this one variable, so any difference in the output comes from it.
  RunResult run(const std::vector<std::string>& args, bool strict) const {
    auto env = sandbox_.env();
    if (strict) env["KIV_STRICT_EXIT"] = "1";
    return runProgram(KIV_SANDBOX_BIN, args, env);
  }

  MgmtSim mgmt_;
};

TEST_F(ManagementScripted, FailuresEndWithZeroOrWithTheirKindsStatusUnderStrictExit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Called once, ahead of both runs of its case; null means that nothing has to be set up. What
    // it changes stays in force for the cases after it.
    std::function<void(ManagementScripted&)> prepare;
    std::string outPart;
    // Text that the plain run must leave in the log; empty where the case makes no claim about the
    // log.
    std::string logged;
    int strictStatus;
    std::string reasonStart;  // how the line standard error gains under KIV_STRICT_EXIT=1 starts
  };
  const std::vector<std::string> upgrade{"upgrade", "--admin-user=" + kAdmin,
                                         "--admin-pass=" + std::string(sim::DrovikSim::kAdminPassword)};
  // The order matters, as the cases share one fixture. "unreachable service" stops the simulator,
  // and the last case has no function of its own because it relies on the service still being
  // down.
  const Case cases[] = {
      {"unknown cluster",
       {"k8s-cluster", "del-address", "--cluster-ref-id", "c-99"},
       nullptr,
       "Please input valid cluster-id!\n",
       "",
       64,
       "kiv: Please input valid cluster-id!\n"},
      {"change refused",
       {"k8s-cluster", "set-address", "--cluster-ref-id", "c-17", "--external-address", "x"},
       [](ManagementScripted& t) { t.mgmt_.overrideStatus(MgmtSim::Route::Patch, 500); },
       "StatusCode : 500\n",
       "Failed to set cluster list from Lumtra Service.",
       75,
       "kiv: can't set cluster list from Lumtra Service by "
       "http://localhost:8086/api/kiv-local/k8s-clusters/c-17, StatusCode : 500\n"},
      {"management upgrade failed", upgrade,
       [](ManagementScripted& t) {
         // The replies are identical, so the plain and the strict run can end in the same failure.
         t.mgmt_.scriptUpgrade({{200, MgmtSim::upgradeBody("failed", {}, "disk full")},
                                {200, MgmtSim::upgradeBody("failed", {}, "disk full")},
                                {200, MgmtSim::upgradeBody("failed", {}, "disk full")}});
       },
       "upgrade from 3 to 4 failed : disk full\n", "Upgrade management service failed.", 1,
       "kiv: upgrade from 3 to 4 failed : disk full\n"},
      {"unreachable service",
       {"k8s-cluster", "list"},
       [](ManagementScripted& t) { t.mgmt_.stop(); },
       "Get \"http://localhost:8086/api/kiv-local/k8s-clusters\": ",
       "Failed to get cluster list from Lumtra Service.",
       75,
       "kiv: Get \"http://localhost:8086/api/kiv-local/k8s-clusters\": Failed to connect to localhost port 8086"},
      {"unreachable service during upgrade", upgrade, nullptr,
       "Upgraded the plugin of Lumtra successfully.\n\n", "Upgrade management service failed.", 75,
       "kiv: Post \"http://localhost:8086/api/kiv-local/system-upgrade?force=true\": Failed to connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare(*this);
    // Emptied for each case, so that a message logged by an earlier case cannot satisfy this one.
    writeFile(sandbox_.logFile(), "");
    // This run sets the reference: status 0 and nothing on standard error, whatever the failure.
    auto console = run(c.args, false);
    EXPECT_EQ(console.status, 0);
    EXPECT_EQ(console.err, "");
    EXPECT_TRUE(contains(console.out, c.outPart)) << console.out;
    if (!c.logged.empty()) EXPECT_TRUE(contains(readFile(sandbox_.logFile()), c.logged));
    auto strict = run(c.args, true);
    // The status depends on the kind of failure: an unknown cluster gives 64, while a refused
    // change and an unreachable service both give 75.
    EXPECT_EQ(strict.status, c.strictStatus);
    // Strict mode must not alter standard output; only the measured times may differ.
    EXPECT_EQ(withoutTimings(strict.out), withoutTimings(console.out));
    // Only the beginning is compared, because a refused connection adds details of its own after
    // the expected words.
    EXPECT_TRUE(strict.err.starts_with(console.err + c.reasonStart)) << strict.err;
    // Counting line breaks makes sure that the reason stays on one line, even where it quotes an
    // error from the transport.
    EXPECT_EQ(std::count(strict.err.begin(), strict.err.end(), '\n'), 1) << "one reason line";
  }
}

// Each poll of a running upgrade shows on a terminal with the steps done so
// far; the administrator's password comes from the environment.
TEST_F(ManagementScripted, UpgradeShowsItsProgressOnATerminal) {
  // The first reply has one of two steps done and yields the "1 of 2 steps done" line; the second
  // ends the polling with success.
  mgmt_.scriptUpgrade({{200, MgmtSim::upgradeBody("running", {{"stop-service", true}, {"migrate-db", false}})},
                       {200, MgmtSim::upgradeBody("success", {{"stop-service", true}, {"migrate-db", true}})}});
  auto env = sandbox_.env();
  // No --admin-pass is given, so the login can only succeed with this value. The last two checks
  // make sure it shows up neither on the terminal nor in the log.
  env["KIV_ADMIN_PASS"] = sim::DrovikSim::kAdminPassword;
  auto result = runWithTerminalStderr(KIV_SANDBOX_BIN, {"upgrade", "--admin-user=" + kAdmin}, env);

  EXPECT_EQ(result.status, 0) << result.out << result.terminal;
  // An exact comparison, which also proves that no progress line strays into standard output.
  EXPECT_EQ(result.out,
            "Upgraded the plugin of Lumtra successfully.\n\n"
            "Upgraded the management service successfully.\n"
            "  [Upgrade Task]\n"
            "     stop-service : true\n"
            "     migrate-db : true\n");
  const auto packageSize = std::filesystem::file_size(sandbox_.file("/opt/tarsel/kiv/plugin.zip"));
  for (const std::string& line :
       {"Logging in to Drovik at " + sim_.url() + " as " + kAdmin + "...\r\n",
        "Uploading the UI plugin (" + std::to_string(packageSize) + " bytes)...\r\n",
        std::string("Upgrading the management service...\r\n"),
        std::string("Upgrading the management service: running, 1 of 2 steps done\r\n")}) {
    EXPECT_TRUE(contains(result.terminal, line)) << result.terminal;
  }
  EXPECT_FALSE(contains(result.terminal, sim::DrovikSim::kAdminPassword));
  EXPECT_FALSE(contains(readFile(sandbox_.logFile()), sim::DrovikSim::kAdminPassword));
}

// KIV_OUTPUT=json: the clusters with the values of the table's four columns.
TEST_F(ManagementScripted, ClusterListAsJson) {
  mgmt_.setClusters(
      {{"1", "c-17", "delta", "org1", ""}, {"2", "c-18", "epsilon\x1b[2J", "org2", "10.0.0.1"}});
  // Taken before set-address changes the first cluster, so the cells checked further down belong
  // to the same data as the first JSON document.
  auto table = run({"k8s-cluster", "list"}, false);
  auto env = sandbox_.env();
  env["KIV_OUTPUT"] = "json";
  auto json = runProgram(KIV_SANDBOX_BIN, {"k8s-cluster", "list"}, env);
  ASSERT_EQ(json.status, 0) << json.err;
  // With false as the last argument the parser returns a discarded value for bad input instead of
  // throwing, which lets the assertion print the text.
  auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.out;
  EXPECT_FALSE(contains(json.out, "\x1b")) << "a control character reaches no terminal";
  ASSERT_EQ(doc["clusters"].size(), 2U);
  // The whole object is compared, so an additional or missing key fails as well as a wrong value.
  // An empty address stays an empty string and does not become null.
  EXPECT_EQ(doc["clusters"][0],
            (nlohmann::json{
                {"ref_id", "c-17"}, {"name", "delta"}, {"org_name", "org1"}, {"external_address", ""}}));
  // The raw text holds no ESC byte, yet parsing brings it back: the name is escaped in the JSON
  // and not cut.
  EXPECT_EQ(doc["clusters"][1]["name"], "epsilon\x1b[2J")
      << "the value as the service gave it, escaped in the text";
  EXPECT_EQ(doc["clusters"][1]["external_address"], "10.0.0.1");
  // The table's rows hold the same values.
  for (const char* cell : {"| c-17   |", "| delta ", "| c-18   |", "| org2 ", "| 10.0.0.1 "}) {
    EXPECT_TRUE(contains(table.out, cell)) << table.out;
  }

  // set-address ends with the list as a document; its message goes to standard error.
  auto set = runProgram(
      KIV_SANDBOX_BIN,
      {"k8s-cluster", "set-address", "--cluster-ref-id", "c-17", "--external-address", "1.2.3.4"}, env);
  EXPECT_EQ(set.err, "Address is set successfully!\n");
  // Parsing all of standard output proves that no message is mixed in with the document.
  auto after = nlohmann::json::parse(set.out, nullptr, false);
  ASSERT_FALSE(after.is_discarded()) << set.out;
  // The new address shows that the document is the list after the change.
  EXPECT_EQ(after["clusters"][0]["external_address"], "1.2.3.4");
}

}  // namespace
}  // namespace kiv::testing

#include <gtest/gtest.h>

#include <regex>

#include "net/reply_budgets.hpp"
#include "sim/mgmt_sim.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/reply_bombs.hpp"
#include "testutil/text_checks.hpp"
#include "util/base64.hpp"

// `kiv-sandbox upgrade` on an appliance connected to the Drovik simulator,
// with the management-service simulator on its fixed port.
namespace kiv::testing {
namespace {

using sim::MgmtSim;

constexpr const char* kServiceUser = "kiv-svc_1";  // as connect creates it
constexpr const char* kExtensionId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kPluginLine = "Upgraded the plugin of Lumtra successfully.\n\n";

using kiv::testing::contains;
using kiv::testing::expectNoRawControl;

class UpgradeRun : public ConnectTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mgmt_.startAtServiceAddress()) << "port 8086 is taken";
    auto connected = connect({"--mqtt"}, "yes\n");
    ASSERT_TRUE(contains(connected.out, "Successfully connected")) << connected.out << connected.err;
    // Drovik takes the organisation of a login in any case.
    sim_.withState([](sim::DrovikState& state) {
      // The service account logs in as kiv-svc_1@system, while connect left it under @System, so
      // it needs an entry for each spelling. at() throws if connect made no such account.
      state.users[std::string(kServiceUser) + "@system"] = state.users.at(std::string(kServiceUser) + "@System");
    });
    sim_.withRegistration([](sim::RegistrationState& reg) {
      reg.extensions.push_back({.id = kExtensionId, .name = "Lumtra", .nameSpace = "com.tarsel.drovik.kiv"});
    });
    // From here on the recorded requests are the upgrade's own; logins() and the checks for no
    // request at all rely on that.
    sim_.clearRequests();
    writeFile(sandbox_.logFile(), "");
  }

  // An appliance updated from version 3: the next run records it as the previous one.
  void markUpdatedFromVersion3() const {
    std::string system = readFile(sandbox_.systemFile());
    std::string updated =
        std::regex_replace(system, std::regex("kiv\\.system\\.version=4\n"), "kiv.system.version=3\n");
    // A failed ASSERT leaves only this helper: the file stays as it was and the calling test goes
    // on, already marked as failed.
    ASSERT_NE(updated, system);
    writeFile(sandbox_.systemFile(), updated);
  }

  RunResult upgrade(const std::vector<std::string>& flags) const {
    std::vector<std::string> args{"upgrade"};
    args.insert(args.end(), flags.begin(), flags.end());
    return sandbox_.run(args);
  }

  // Gives "user@org:password" for each provider login, in order. substr(6) cuts off "Basic "; a
  // request without the header would yield an empty string, on which substr(6) throws.
  std::vector<std::string> logins() const {
    std::vector<std::string> out;
    for (const auto& request : sim_.requestsTo("/cloudapi/1.0.0/sessions/provider"))
      out.push_back(base64Decode(request.header("Authorization").substr(6)).data);
    return out;
  }
  std::string log() const { return readFile(sandbox_.logFile()); }

  MgmtSim mgmt_;
};

TEST_F(UpgradeRun, AdministratorAfterVersionChangeUpgradesEverythingAndStoresTheExtension) {
  markUpdatedFromVersion3();
  // Without a stored identifier the run has to look it up in Drovik. The test for the service
  // account covers the opposite, a stored one that is kept.
  std::string runtime =
      std::regex_replace(runtimeFile(), std::regex("kiv\\.drovik-endpoint\\.extension-uuid=[^\n]*\n"), "");
  ASSERT_FALSE(contains(runtime, "extension-uuid"));
  writeFile(sandbox_.runtimeFile(), runtime);
  // The tool asks again while the answer is "running", so three replies make three POSTs.
  mgmt_.scriptUpgrade({{200, MgmtSim::upgradeBody("running")},
                       {200, MgmtSim::upgradeBody("running")},
                       {200, MgmtSim::upgradeBody("success", {{"upgrade-service", true}})}});

  const std::string admin = std::string(sim::DrovikSim::kAdminUser) + "@" + sim::DrovikSim::kAdminOrg;
  auto result =
      upgrade({"--admin-user=" + admin, "--admin-pass=" + std::string(sim::DrovikSim::kAdminPassword)});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kPluginLine +
                            "Upgraded the management service successfully.\n"
                            "  [Upgrade Task]\n"
                            "     upgrade-service : true\n");
  EXPECT_EQ(logins(), std::vector<std::string>{admin + ":" + sim::DrovikSim::kAdminPassword});

  auto posts = mgmt_.requests("POST");
  ASSERT_EQ(posts.size(), 3u);
  // The first request carries force=true and the last force=false; the version in the body is the
  // one markUpdatedFromVersion3() wrote.
  EXPECT_EQ(posts[0].target, "/api/kiv-local/system-upgrade?force=true");
  EXPECT_EQ(posts[2].target, "/api/kiv-local/system-upgrade?force=false");
  EXPECT_EQ(posts[0].body, R"({"from":"3"})");
  const std::string authorization = posts[0].header("Authorization");
  ASSERT_TRUE(authorization.starts_with("Bearer "));
  const std::string token = authorization.substr(7);
  // Looks the token up among those Drovik issued: the management service must get the
  // administrator's session, and at() throws on an unknown token.
  EXPECT_EQ(sim_.withState([&token](sim::DrovikState& state) { return state.tokens.at(token); }), admin);

  // The post-run hook wrote the identifier found in Drovik.
  EXPECT_TRUE(
      contains(runtimeFile(), std::string("kiv.drovik-endpoint.extension-uuid=") + kExtensionId + "\n"))
      << runtimeFile();
  EXPECT_FALSE(contains(runtimeFile(), "kiv.drovik-endpoint.password"));
  for (const char* record : {"\"msg\":\"Upgraded management service successfully.\"",
                             "\"msg\":\"Saved extension uuid\"", "\"msg\":\"postSaving\""}) {
    EXPECT_TRUE(contains(log(), record)) << record;
  }
  expectSecretsHidden(result, {token, kServicePass, sim::DrovikSim::kAdminPassword});
}

TEST_F(UpgradeRun, ServiceAccountReplacesOnlyThePlugin) {
  markUpdatedFromVersion3();
  std::smatch stored;
  // Kept in a variable because the match holds iterators into this string and is read again after
  // the run.
  const std::string before = runtimeFile();
  ASSERT_TRUE(
      std::regex_search(before, stored, std::regex("kiv\\.drovik-endpoint\\.extension-uuid=[^\n]+\n")));

  auto result = upgrade({});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kPluginLine);
  EXPECT_EQ(logins(), std::vector<std::string>{std::string(kServiceUser) + "@system:" + kServicePass});
  // The version did change, yet without an administrator the management service is not asked at
  // all.
  EXPECT_TRUE(mgmt_.requests().empty());
  // A stored identifier is kept without asking Drovik.
  EXPECT_TRUE(sim_.requestsTo("/api/admin/extension/service/query").empty());
  EXPECT_TRUE(contains(runtimeFile(), stored.str()));
  EXPECT_TRUE(contains(log(), "\"msg\":\"Use service username/password to upgrade.\""));
  // Still one plugin, so the old one was replaced and not joined by a second.
  EXPECT_EQ(sim_.withRegistration([](sim::RegistrationState& reg) { return reg.plugins.size(); }), 1u);

  const std::string token = sim_.withState([](sim::DrovikState& state) {
    std::string found;
    for (const auto& [value, login] : state.tokens)
      if (login == std::string(kServiceUser) + "@system") found = value;
    return found;
  });
  ASSERT_FALSE(token.empty());
  expectSecretsHidden(result, {token, kServicePass});
}

// Root pins the real server; the stored URL points at another one (the
// owner account may change it). The administrator's name and password never
// reach the other server, and the refusal says why.
TEST_F(UpgradeRun, PinnedFingerprintThatDoesNotMatchSendsNoCredentials) {
  const std::string admin = std::string(sim::DrovikSim::kAdminUser) + "@" + sim::DrovikSim::kAdminOrg;
  const std::string pin =
      "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
  auto env = sandbox_.env();
  env["KIV_DROVIK_FINGERPRINT"] = pin;
  // Strict, so that the refusal shows in the status; the second run keeps this setting, so its 0
  // means success.
  env["KIV_STRICT_EXIT"] = "1";
  auto result = runProgram(
      KIV_SANDBOX_BIN,
      {"upgrade", "--admin-user=" + admin, "--admin-pass=" + std::string(sim::DrovikSim::kAdminPassword)},
      env);
  EXPECT_EQ(result.status, 65) << "a refused pin is a trust decision";
  // Not even a request without credentials may arrive. The message is evaluated only on failure,
  // so front() is not called on an empty list.
  EXPECT_TRUE(sim_.requests().empty()) << sim_.requests().front().path;
  EXPECT_TRUE(mgmt_.requests().empty());
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(contains(result.err, "KIV_DROVIK_FINGERPRINT")) << result.err;
  EXPECT_TRUE(contains(result.err, pin)) << result.err;
  // The matching pin lets the same run through.
  std::smatch stored;
  std::string runtime = runtimeFile();
  ASSERT_TRUE(std::regex_search(runtime, stored,
                                std::regex("kiv\\.drovik-endpoint\\.fingerprints_sha_256=([^\n]+)\n")));
  // Group 1 is the stored fingerprint without its key and line end.
  env["KIV_DROVIK_FINGERPRINT"] = stored[1].str();
  auto pinned = runProgram(KIV_SANDBOX_BIN, {"upgrade"}, env);
  EXPECT_EQ(pinned.status, 0) << pinned.out << pinned.err;
  EXPECT_EQ(pinned.err, "");
}

// The management service's answers during an upgrade (a failed upgrade's
// cause and steps, a refusal's body) reach the terminal only escaped.
TEST_F(UpgradeRun, ServiceTextReachesTheTerminalOnlyEscaped) {
  // Control sequences, and a line of its own that would pass for the tool's.
  const std::string hostile =
      "\x1b]2;t\x07\x1b[2J\x1b[32mUpgraded\r\xc2\x9b \x1b[31mWARNING\x1b[0m\nForged: Successfully upgraded.";
  const std::string admin = std::string(sim::DrovikSim::kAdminUser) + "@" + sim::DrovikSim::kAdminOrg;
  markUpdatedFromVersion3();
  for (const sim::MgmtReply& reply :
       {sim::MgmtReply{200, MgmtSim::upgradeBody("failed", {{hostile, false}}, hostile, hostile)},
        sim::MgmtReply{500, hostile}}) {
    mgmt_.scriptUpgrade({reply});
    auto result =
        upgrade({"--admin-user=" + admin, "--admin-pass=" + std::string(sim::DrovikSim::kAdminPassword)});
    expectNoRawControl(result.out, result.err);
    // A failed upgrade's cause is shown; a refusal's body is only logged.
    if (reply.status == 200) EXPECT_TRUE(contains(result.out, "\\x1b")) << result.out;
    EXPECT_FALSE(contains(result.out + result.err, "\nForged:")) << result.out << result.err;
  }
}

// An upgrade state shaped to cost the parser far more than its size (sent
// compressed) ends the run with an error naming the URL and the budget, and
// within a fixed growth over a run that was refused with a small reply.
TEST_F(UpgradeRun, UpgradeStateKeepsItsBudget) {
  const std::string admin = std::string(sim::DrovikSim::kAdminUser) + "@" + sim::DrovikSim::kAdminOrg;
  const std::vector<std::string> args = {"upgrade", "--admin-user=" + admin,
                                         "--admin-pass=" + std::string(sim::DrovikSim::kAdminPassword)};
  markUpdatedFromVersion3();
  const std::string system = readFile(sandbox_.systemFile());
  auto measure = [&](const std::string& body, int status) {
    writeFile(sandbox_.systemFile(), system);  // every run upgrades from version 3
    mgmt_.scriptUpgrade({{status, body}});
    return runMeasured(KIV_SANDBOX_BIN, args, sandbox_.env(), "");
  };
  const MeasuredRun baseline = measure("", 500);
  ASSERT_GT(baseline.peakKiB, 0) << baseline.result.err;
  const std::string url = "http://localhost:8086" + std::string(MgmtSim::kUpgradePath) + "?force=true";
  for (Bomb& bomb : jsonBombs(url, net::budget::kUpgradeState)) {
    SCOPED_TRACE(bomb.name);
    if (bomb.body.starts_with("[")) bomb.body = R"({"steps":)" + bomb.body + "}";
    const MeasuredRun measured = measure(bomb.body, 200);
    EXPECT_TRUE(contains(measured.result.out + measured.result.err, bomb.refusal))
        << "expected \"" << bomb.refusal << "\" in:\n"
        << measured.result.out << measured.result.err;
    EXPECT_LT(measured.peakKiB - baseline.peakKiB, kPeerGrowthBoundKiB)
        << "the run grew from " << baseline.peakKiB << " KiB to " << measured.peakKiB << " KiB";
  }
}

}  // namespace
}  // namespace kiv::testing

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>

#include "commands/upgrade.hpp"
#include "net/certificate.hpp"
#include "sim/drovik_sim.hpp"
#include "sim/drovik_sim_registration.hpp"
#include "sim/mgmt_sim.hpp"
#include "store/config_service.hpp"
#include "testutil/command_runner.hpp"
#include "testutil/drovik_session_fixture.hpp"
#include "testutil/log_capture.hpp"
#include "testutil/store_fixture.hpp"
#include "util/base64.hpp"

// The upgrade action run in-process against the Drovik simulator and the
// management-service simulator (on a port of its own), with the poll interval
// recorded, not slept.
namespace kiv::testing {
namespace {

using sim::MgmtReply;
using sim::MgmtSim;
using namespace std::chrono_literals;

constexpr const char* kServiceUser = "kiv-svc";
constexpr const char* kServicePass = "Serv1ce!Pass#9";
constexpr const char* kOldPluginId = "urn:ostrel:uiPlugin:0b7e5a6c-old";
constexpr const char* kExtensionId = "5d0c3f1e-2b4a-4c8e-9f10-7a6b5c4d3e2f";
// The blank line belongs to the plugin's report. Whatever comes later in the run, such as the
// service report or an error, is printed after it.
const std::string kPluginLine = "Upgraded the plugin of Lumtra successfully.\n\n";

std::string adminLogin() { return std::string(sim::DrovikSim::kAdminUser) + "@" + sim::DrovikSim::kAdminOrg; }

class UpgradeAction : public StoreSandboxTest {
 protected:
  void SetUp() override {
    StoreSandboxTest::SetUp();
    // The simulator has to be running before run() asks it for its host.
    ASSERT_TRUE(mgmt_.start());
    writeZip(sandbox.file("/opt/tarsel/kiv/plugin.zip"),
             {{"manifest.json", R"({"pluginName":"Lumtra","version":"2.0.0","vendor":"Tarsel"})"},
              {"bundle.js", std::string(2048, 'x')}});
    // The service account logs in to the provider's own organisation.
    drovik_.withState([](sim::DrovikState& state) {
      // The key has the organisation in lower case, the form in which the service account logs in,
      // while the user's record holds "System".
      state.users[std::string(kServiceUser) + "@system"] =
          sim::DrovikUser{kServiceUser, "System", kServicePass, {"Lumtra-Service"}, sim::DrovikState::newId()};
    });
    startOver();
  }

  // A connected appliance whose Drovik has the product's plugin installed, a
  // fresh log and no request recorded.
  void startOver() {
    // The old capture is ended before the new one begins, so records of an earlier case are not
    // counted again.
    log_.reset();
    log_.emplace();
    configStore.Reset();
    model::Drovik stored;
    stored.URL = drovik_.url();
    // Taken from the simulator's own certificate, which makes the certificate check pass. Tests
    // for a changed Drovik store something else here.
    stored.FingerPrints = net::certificateFingerprint(drovik_.certificate().get());
    stored.ServiceUser = kServiceUser;
    stored.ServicePass = kServicePass;
    configStore.SetDrovikModel(stored);
    drovik_.withState([](sim::DrovikState& state) {
      sim::RegistrationState& reg = sim::registration(state);
      reg.extensions.clear();
      // The name matches the one in the package's manifest, and the identifier is one the
      // simulator did not assign, so the old plugin can be told from the new.
      reg.plugins = {{.id = kOldPluginId, .descriptor = {{"pluginName", "Lumtra"}}, .uploaded = true}};
      // With old tokens gone, the token that sessionToken() finds after a run is the one of that
      // run's login.
      state.tokens.clear();
    });
    drovik_.clearRequests();
    mgmt_.clearRequests();
    sleeps_.clear();
  }

  // The tests treat "4" as the present version, so "3" stands for a change and "4" for none. If
  // this is not called, no previous version is recorded.
  void setPreVersion(const std::string& preVersion) {
    model::System system;
    system.PreVersion = preVersion;
    configStore.SetSystemModel(system);
  }
  // The registrations share one name, so the namespace is what tells the product's extension from
  // a foreign one.
  void registerExtension(const std::string& nameSpace, const std::string& id) {
    drovik_.withRegistration([&](sim::RegistrationState& reg) {
      reg.extensions.push_back({.id = id, .name = "Lumtra", .nameSpace = nameSpace});
    });
  }
  // The management service answers "running" twice, then "success".
  void scriptThreePolls() {
    mgmt_.scriptUpgrade(
        {{200, MgmtSim::upgradeBody("running")},
         {200, MgmtSim::upgradeBody("running")},
         {200, MgmtSim::upgradeBody("success", {{"stop-service", true}, {"migrate-db", false}})}});
  }

  std::string run(const std::string& adminUser = "", const std::string& adminPass = "") {
    std::map<std::string, std::string> flags{{"admin-user", adminUser}, {"admin-pass", adminPass}};
    testing::TestRun console;
    cli::Invocation inv(flags, {}, console.run());
    UpgradeOptions options;
    options.managementHost = mgmt_.host();
    options.polling.sleep = [this](std::chrono::milliseconds waited) {
      sleeps_.push_back(waited);
      extensionQueriesWhilePolling_ += drovik_.requestsTo("/api/admin/extension/service/query").size();
      pluginsPublishedWhilePolling_ = publishedPlugins();
    };
    EXPECT_TRUE(upgradeSystem(inv, configStore, options));
    return console.out.str();
  }

  // The first or last log record with `msg`: a failure, not a crash, when there is none.
  nlohmann::ordered_json firstRecord(const std::string& msg) const { return record(msg, false); }
  nlohmann::ordered_json lastRecord(const std::string& msg) const { return record(msg, true); }
  // Callers index the result by field name. The empty object keeps that valid, and the comparison
  // then fails on a missing value.
  nlohmann::ordered_json record(const std::string& msg, bool last) const {
    auto records = log_->withMessage(msg);
    if (records.empty()) {
      ADD_FAILURE() << "no log record with the message \"" << msg << "\"";
      return nlohmann::ordered_json::object();
    }
    return last ? records.back() : records.front();
  }

  std::vector<std::string> drovikCalls() const {
    std::vector<std::string> out;
    for (const auto& request : drovik_.requests()) out.push_back(request.method + " " + request.path);
    return out;
  }
  // The login (user:password) of every provider session opened.
  std::vector<std::string> logins() const {
    std::vector<std::string> out;
    // The first six characters, "Basic ", are the scheme; the rest is the base64 form of
    // user:password.
    for (const auto& request : drovik_.requestsTo("/cloudapi/1.0.0/sessions/provider"))
      out.push_back(base64Decode(request.header("Authorization").substr(6)).data);
    return out;
  }
  std::vector<std::string> pluginIds() {
    return drovik_.withRegistration([](sim::RegistrationState& reg) {
      std::vector<std::string> ids;
      for (const auto& plugin : reg.plugins) ids.push_back(plugin.id);
      return ids;
    });
  }
  int publishedPlugins() {
    return drovik_.withRegistration([](sim::RegistrationState& reg) {
      int published = 0;
      for (const auto& plugin : reg.plugins) published += plugin.published ? 1 : 0;
      return published;
    });
  }
  // Gives the first token the simulator holds, or an empty string if nobody has logged in since
  // the tokens were cleared.
  std::string sessionToken() {
    return drovik_.withState([](sim::DrovikState& state) {
      return state.tokens.empty() ? std::string() : state.tokens.begin()->first;
    });
  }
  std::string storedUUID() const { return configStore.GetDrovikModel().ExtensionUUID; }

  std::optional<LogCapture> log_;
  sim::DrovikSim drovik_;
  MgmtSim mgmt_;
  std::vector<std::chrono::milliseconds> sleeps_;
  // startOver() leaves these two alone, so they are meaningful in a test that makes a single run.
  // The -1 below tells "no poll took place" from "no plugin published".
  size_t extensionQueriesWhilePolling_ = 0;
  int pluginsPublishedWhilePolling_ = -1;
};

// Who logs in and whether the management service is upgraded.
TEST_F(UpgradeAction, LoginAndKindOfRun) {
  struct Case {
    const char* name;
    bool admin;
    const char* preVersion;  // nullptr: none recorded
    bool managementUpgraded;
  };
  // The management service is upgraded when an administrator logs in and the recorded version
  // differs. The service account does not trigger it even after a change, and neither does a
  // missing previous version.
  const Case cases[] = {
      {"service account after a version change", false, "3", false},
      {"administrator, no previous version", true, nullptr, false},
      {"administrator, same version", true, "4", false},
      {"administrator after a version change", true, "3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    if (c.preVersion != nullptr) setPreVersion(c.preVersion);
    registerExtension("com.tarsel.drovik.kiv", kExtensionId);
    // Scripted in each case, so a service left alone is a decision of the upgrade and not due to a
    // lack of replies.
    mgmt_.scriptUpgrade({{200, MgmtSim::upgradeBody("success")}});

    std::string out = c.admin ? run(adminLogin(), sim::DrovikSim::kAdminPassword) : run();

    ASSERT_EQ(logins().size(), 1u);
    // One login per run, with the administrator's name as given or the service account's name
    // completed with "@system".
    EXPECT_EQ(logins()[0], c.admin ? adminLogin() + ":" + sim::DrovikSim::kAdminPassword
                                   : std::string(kServiceUser) + "@system:" + kServicePass);
    EXPECT_EQ(mgmt_.requests().size(), c.managementUpgraded ? 1u : 0u);
    std::string expected = kPluginLine;
    // The scripted reply carries no tasks, so the heading stands without lines below it.
    if (c.managementUpgraded) expected += "Upgraded the management service successfully.\n  [Upgrade Task]\n";
    EXPECT_EQ(out, expected);
    // The old plugin gave way to the new one.
    auto ids = pluginIds();
    // One plugin under another identifier means that the old one was removed and not left beside
    // the new.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(ids[0], kOldPluginId);
    EXPECT_EQ(publishedPlugins(), 1);
    EXPECT_EQ(storedUUID(), kExtensionId);
    EXPECT_EQ(log_->withMessage("Use service username/password to upgrade.").size(), c.admin ? 0u : 1u);
    // The login stays in this run: the stored record keeps no credentials.
    EXPECT_EQ(configStore.GetDrovikModel().Username, "");
    EXPECT_EQ(configStore.GetDrovikModel().Password, "");
  }
}

TEST_F(UpgradeAction, VersionChangeReplacesPluginThenUpgradesServiceThenStoresExtension) {
  setPreVersion("3");
  // The foreign extension is registered first, so taking the first match without checking its
  // namespace would store the wrong identifier.
  registerExtension("com.other.vendor", "aaaaaaaa-0000-0000-0000-000000000000");
  registerExtension("com.tarsel.drovik.kiv", kExtensionId);
  scriptThreePolls();

  std::string out = run(adminLogin(), sim::DrovikSim::kAdminPassword);

  EXPECT_EQ(out, kPluginLine +
                     "Upgraded the management service successfully.\n"
                     "  [Upgrade Task]\n"
                     "     stop-service : true\n"
                     "     migrate-db : false\n");
  auto calls = drovikCalls();
  ASSERT_EQ(calls.size(), 9u);
  // The simulator assigns the identifier during the run, so the expected paths can be built just
  // afterwards.
  const std::string newId = pluginIds().at(0);
  EXPECT_TRUE(calls[6].starts_with("PUT /transfer/")) << calls[6];  // the upload through its link
  // The transfer link differs from run to run. A fixed word in its place lets the whole sequence
  // be compared at once, which also proves the order: both deletions come before the new plugin is
  // created, and publishing comes after the upload.
  calls[6] = "upload";
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "POST /cloudapi/1.0.0/sessions/provider",
                       "GET /cloudapi/extensions/ui",
                       std::string("DELETE /cloudapi/extensions/ui/") + kOldPluginId + "/plugin",
                       std::string("DELETE /cloudapi/extensions/ui/") + kOldPluginId,
                       "POST /cloudapi/extensions/ui",
                       "POST /cloudapi/extensions/ui/" + newId + "/plugin",
                       "upload",
                       "POST /cloudapi/extensions/ui/" + newId + "/tenants/publishAll",
                       "GET /api/admin/extension/service/query",
                   }));
  // The service was polled only once the new plugin was published, and the
  // extension was looked up only after the service had finished.
  EXPECT_EQ(pluginsPublishedWhilePolling_, 1);
  EXPECT_EQ(extensionQueriesWhilePolling_, 0u);
  // Three replies need two waits: after each "running" there is one of 3000 ms, and after
  // "success" there is none.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{3000ms, 3000ms}));

  auto posts = mgmt_.requests("POST");
  ASSERT_EQ(posts.size(), 3u);
  // The first request starts the upgrade with force=true. The later ones ask the same address for
  // progress and must not force it again.
  const char* forces[] = {"true", "false", "false"};
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].target, std::string("/api/kiv-local/system-upgrade?force=") + forces[i]);
    EXPECT_EQ(posts[i].body, R"({"from":"3"})");
    // The management service is called with the token of the Drovik session, so no second login is
    // needed.
    EXPECT_EQ(posts[i].header("Authorization"), "Bearer " + sessionToken());
  }

  EXPECT_EQ(storedUUID(), kExtensionId);
  auto saved = log_->withMessage("Saved extension uuid");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["UUID"], kExtensionId);
  EXPECT_EQ(log_->withMessage("Upgraded management service successfully.").size(), 1u);
  // The trailing blank is part of the field's name in the log, and a lookup without it would find
  // nothing.
  EXPECT_EQ(firstRecord("Query Plugin when upgrade")["pluginId "], kOldPluginId);
  EXPECT_EQ(log_->withMessage("Upgrade Plugin").size(), 2u);

  // No secret in the report or the log; the token travelled only masked.
  std::string text = log_->text();
  // The token has to be read after the run, when the simulator still holds it. An empty one would
  // not pass unnoticed, because an empty string is found at position 0.
  for (const std::string& secret : {std::string(sim::DrovikSim::kAdminPassword), sessionToken()}) {
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
  EXPECT_NE(text.find("Authorization: ******"), std::string::npos);
}

TEST_F(UpgradeAction, StoredExtensionIdentifierMeansNoQuery) {
  // This record has one field set, yet the run below still logs in with the service account. The
  // store therefore keeps the values that the new record leaves empty.
  model::Drovik stored;
  stored.ExtensionUUID = "11111111-2222-3333-4444-555555555555";
  configStore.SetDrovikModel(stored);
  registerExtension("com.tarsel.drovik.kiv", kExtensionId);

  EXPECT_EQ(run(), kPluginLine);
  EXPECT_TRUE(drovik_.requestsTo("/api/admin/extension/service/query").empty());
  EXPECT_EQ(storedUUID(), "11111111-2222-3333-4444-555555555555");
}

TEST_F(UpgradeAction, ExtensionWithoutIdentifierIsReportedAndNothingStored) {
  // Neither a missing registration nor one elsewhere gives an identifier.
  registerExtension("com.other.vendor", kExtensionId);
  // The plugin is upgraded all the same: the missing identifier is reported as a line after the
  // success message and does not undo the earlier step.
  EXPECT_EQ(run(), kPluginLine + "Can not find uuid from href \n");
  EXPECT_EQ(storedUUID(), "");
  auto logged = log_->withMessage("Can not find uuid from href");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "error");
  EXPECT_EQ(logged[0]["HREF"], "");

  // A refused query counts as none found; a broken reply is an error of its own.
  drovik_.addFault(
      {.method = "GET",
       .pathPattern = "/api/admin/extension/service/query",
       .status = 200,
       .body = "<QueryResultRecords><AdminServiceRecord enabled=\"maybe\"/></QueryResultRecords>",
       .contentType = "application/*+xml"});
  // Runs again without startOver(), so it replaces the plugin that the first run installed and
  // adds to the same log. "maybe" is no valid truth value, which makes the reply unreadable
  // although its status is 200.
  std::string out = run();
  EXPECT_TRUE(out.starts_with(kPluginLine)) << out;
  EXPECT_NE(out, kPluginLine);
  EXPECT_EQ(log_->withMessage("Failed to query KIV extension").size(), 1u);
  EXPECT_EQ(storedUUID(), "");
}

// A Drovik that is not the one accepted at connect time is not touched.
TEST_F(UpgradeAction, UnknownDrovikStopsBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string url;
    std::string fingerprint;
    std::string printed;  // "" : the certificate fetch error, whatever it says
  };
  const std::string changed = "The fingerPrints of Drovik certificate has changed\n";
  // Two cases reach the comparison and fail it, one with a different fingerprint and one with none
  // stored. The other two fail earlier, while fetching the certificate, because the URL is empty
  // or is not https.
  const Case cases[] = {
      {"another certificate", drovik_.url(), std::string(95, 'a'), changed},
      {"no stored fingerprint", drovik_.url(), "", changed},
      {"never connected", "", "", ""},
      {"plain http", "http://127.0.0.1:" + std::to_string(drovik_.port()), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting is needed because setting an empty URL or fingerprint would not clear the value of
    // the previous case.
    configStore.Reset();
    model::Drovik stored;
    stored.URL = c.url;
    stored.FingerPrints = c.fingerprint;
    stored.ServiceUser = kServiceUser;
    stored.ServicePass = kServicePass;
    configStore.SetDrovikModel(stored);
    // Together with the administrator's login this would call for a service upgrade, so the empty
    // request list below shows that the run stopped before it.
    setPreVersion("3");

    std::string out = run(adminLogin(), sim::DrovikSim::kAdminPassword);
    if (!c.printed.empty()) {
      EXPECT_EQ(out, c.printed);
      // This error is logged with an empty message, and its text is in the "error" field.
      EXPECT_EQ(lastRecord("")["error"], "The fingerPrints of Drovik certificate has changed");
    } else {
      // The wording comes from the failed fetch, so it is not spelled out here. Output and log
      // must agree once the final newline is cut off.
      EXPECT_FALSE(out.empty());
      EXPECT_EQ(lastRecord("Failed to fetch certificate from Drovik")["error"],
                out.substr(0, out.size() - 1));
    }
  }
  // Checked after the loop, so one request in any of the cases would be noticed.
  EXPECT_TRUE(drovik_.requests().empty());
  EXPECT_TRUE(mgmt_.requests().empty());
  EXPECT_EQ(pluginIds(), std::vector<std::string>{kOldPluginId});
}

TEST_F(UpgradeAction, FailedManagementUpgradeStopsTheRun) {
  setPreVersion("3");
  registerExtension("com.tarsel.drovik.kiv", kExtensionId);
  mgmt_.scriptUpgrade(
      {{200, MgmtSim::upgradeBody("running")}, {200, MgmtSim::upgradeBody("failed", {}, "disk full")}});

  EXPECT_EQ(run(adminLogin(), sim::DrovikSim::kAdminPassword),
            kPluginLine + "upgrade from 3 to 4 failed : disk full\n");
  // One request for "running" and one for "failed": the failure ends the polling.
  EXPECT_EQ(mgmt_.requests("POST").size(), 2u);
  EXPECT_EQ(firstRecord("Upgrade management service failed.")["error"],
            "upgrade from 3 to 4 failed : disk full");
  // The extension is looked up after the service upgrade, so a failure there means that no query
  // is sent and nothing is stored.
  EXPECT_TRUE(drovik_.requestsTo("/api/admin/extension/service/query").empty());
  EXPECT_EQ(storedUUID(), "");

  // An unreachable service is printed the same way.
  mgmt_.stop();
  // The plugin step does not depend on the management service, so it succeeds again before the
  // connection fails. The text of that failure is left open, and just its presence after the
  // plugin line is checked.
  std::string out = run(adminLogin(), sim::DrovikSim::kAdminPassword);
  EXPECT_TRUE(out.starts_with(kPluginLine)) << out;
  EXPECT_GT(out.size(), kPluginLine.size());
  // The log was not restarted, so the records of both failed runs are counted.
  EXPECT_EQ(log_->withMessage("Upgrade management service failed.").size(), 2u);
}

TEST_F(UpgradeAction, RefusedLoginIsPrintedWithTheMaskedPassword) {
  // The output may repeat the login details but has to mask the password, and the log must not
  // hold it either.
  std::string out = run(adminLogin(), "wrong-Passw0rd!");
  EXPECT_TRUE(out.starts_with("Can't login Drovik with the following:\n")) << out;
  EXPECT_NE(out.find("******"), std::string::npos);
  EXPECT_EQ(out.find("wrong-Passw0rd!"), std::string::npos);
  EXPECT_EQ(log_->text().find("wrong-Passw0rd!"), std::string::npos);
  // The refused login is the one request made, so the installed plugin has not been touched.
  EXPECT_EQ(drovikCalls(), std::vector<std::string>{"POST /cloudapi/1.0.0/sessions/provider"});
}

// An unusable package fails before the installed plugin is removed, so that
// Drovik keeps a working plugin.
TEST_F(UpgradeAction, UnusablePackageKeepsTheInstalledPlugin) {
  for (const char* name : {"missing", "manifest not an object"}) {
    SCOPED_TRACE(name);
    if (std::string(name) == "missing") {
      std::filesystem::remove(sandbox.file("/opt/tarsel/kiv/plugin.zip"));
    } else {
      // Writes a new package after the first case removed the old one. Its manifest is valid JSON
      // but an array, so it has no fields to read the plugin's name from.
      writeZip(sandbox.file("/opt/tarsel/kiv/plugin.zip"), {{"manifest.json", "[1, 2]"}});
    }
    std::string out = run();
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.find("successfully"), std::string::npos) << out;
    EXPECT_EQ(lastRecord("Upgrade failed when installing new plugin.")["error"],
              out.substr(0, out.size() - 1));
    auto calls = drovikCalls();
    ASSERT_FALSE(calls.empty());
    // The login is the last request in each round: the package is examined before the plugin list
    // is even fetched.
    EXPECT_EQ(calls.back(), "POST /cloudapi/1.0.0/sessions/provider");
    EXPECT_EQ(pluginIds(), std::vector<std::string>{kOldPluginId});
  }
}

TEST_F(UpgradeAction, InstallsWhenNoPluginIsFoundOrTheListFails) {
  registerExtension("com.tarsel.drovik.kiv", kExtensionId);
  // With nothing installed there is nothing to remove, so the log shows an empty identifier and no
  // "Upgrade Plugin" record.
  drovik_.withRegistration([](sim::RegistrationState& reg) { reg.plugins.clear(); });
  EXPECT_EQ(run(), kPluginLine);
  EXPECT_TRUE(log_->withMessage("Upgrade Plugin").empty());
  EXPECT_EQ(firstRecord("Query Plugin when upgrade")["pluginId "], "");

  // The plugin of the first run is still installed, but a refused list hides it. The upgrade goes
  // on as if there were none.
  drovik_.addFault({.method = "GET",
                    .pathPattern = "/cloudapi/extensions/ui",
                    .status = 500,
                    .body = R"({"message":"busy"})"});
  EXPECT_EQ(run(), kPluginLine);
  EXPECT_EQ(log_->withMessage("Did not find the Plugin of Lumtra, continue to upgrade.").size(), 1u);
  // One plugin from each run: the second could not see the first, and so did not remove it.
  EXPECT_EQ(pluginIds().size(), 2u);
}

}  // namespace
}  // namespace kiv::testing
